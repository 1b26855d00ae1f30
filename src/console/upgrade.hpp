// The collector upgrade from an uploaded executable, keeping one backup, and its rollback; and
// the steps that the manager's self-upgrade and the console upgrade share with them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace mm::console {

// POST /movrikManage/update: multipart form, file field "file". Saves the upload as
// "new_movrik" in the collector directory, proves it by its "version" output, keeps the live
// executable as "back_movrik", swaps, then restarts the service (or installs and starts it).
void UpdateMovrik(web::Context& ctx);
// GET /movrikManage/rollback: puts "back_movrik" back (the live file set aside as
// "roll_movrik" meanwhile) and restarts the service.
void Rollback(web::Context& ctx);

// The uploaded file of the form field "file", or why there is none.
Result<const web::FormFile*> UploadedFile(const web::Request& request);

// Saves the upload to `path`: missing directories above it created with 0750, the file created
// with 0666 (both before the umask) or emptied, the content copied from memory or from the form's
// temporary file in pieces. A short write is an error.
Error SaveUpload(const web::FormFile& file, const std::string& path);

// Deletes `backup` unless it is known to be absent; `removed` tells whether it was deleted.
// Called only while the live file exists, so that the backup is never the last copy.
Error RemoveBackup(const std::string& backup, bool& removed);

// Upgrades of one target directory run one at a time: held for the whole request.
std::unique_lock<std::mutex> LockUpgradeTarget(const std::string& directory);

// Exposed for testing: called between the file steps of the upgrade and the rollback with the
// name of the step just done ("saved", "executable", "checked", "backup-removed", "live-moved",
// "new-moved"; "live-set-aside", "backup-restored"), so that a test can end the process there.
void SetUpgradeStepObserver(std::function<void(std::string_view step)> observer);

}  // namespace mm::console

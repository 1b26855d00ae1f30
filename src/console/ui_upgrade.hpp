// The web console upgrade: an uploaded ZIP archive with a top-level "version" entry replaces the
// pages in "web" under the root directory, the previous pages kept as "back_web".
#pragma once

#include "web/http_types.hpp"

namespace mm::console {

// POST /movrikManage/updateUi: multipart form, file field "file". Every answer has HTTP status
// 200, "code" 500 for a failure. The upload is kept as "ui.zip" and extracted into "webnew",
// which is not emptied first.
void UpdateUi(web::Context& ctx);

}  // namespace mm::console

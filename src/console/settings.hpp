// The console's settings handlers: the user account, the API key and the time server. They
// rewrite config.yaml in the root directory; the live reload brings the change in.
#pragma once

#include <string>

#include "web/http_types.hpp"

namespace mm::console {

// POST /movrikManage/editUser: {"username","password","name"}, each optional.
void EditUser(web::Context& ctx);
// POST /movrikManage/getApiKey: the key of the running configuration.
void GetApiKey(web::Context& ctx);
// POST /movrikManage/genApiKey: a new key, stored.
void GenApiKey(web::Context& ctx);
// POST /movrikManage/updateNtp: {"ntp"}, stored as sent.
void UpdateNtp(web::Context& ctx);

// "Quarvel" followed by the 32 hexadecimal digits of a random version-4 UUID.
std::string NewApiKey();

}  // namespace mm::console

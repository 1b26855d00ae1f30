// GET /movrikManage/getUserInfo: the name and login name of the caller.
#pragma once

#include "web/http_types.hpp"

namespace mm::auth {

// Answers 200 {"code":200,"data":{"name":..,"userName":..}} with the claims "name" and "username"
// of the caller's token, as they are in the token (null when absent). A caller admitted by the API
// key has no token: it gets the display name and login name of the configured user instead, so
// that a program using the key sees whom it acts for.
void GetUserInfo(web::Context& context);

}  // namespace mm::auth

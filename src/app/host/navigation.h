// Where the program's web views may go. They show only the program's own
// page (the embedded page's scheme and origin, or the development page
// server when one is in use); any other address a page opens, by link,
// script or new window, goes to the user's browser when it is a web or mail
// address, and nowhere otherwise. Bridge messages are taken only from a view
// that shows the program's own page.
#pragma once

#include <string>
#include <string_view>

namespace qv::app::host {

enum class Navigation {
  kAllow,            // the program's own page
  kOpenInBrowser,    // http, https or mailto: handed to the user's browser
  kRefuse,           // anything else (file:, javascript:, data:, other schemes)
};

// `page_origin` is the page's origin ("qv://app"); `dev_origin` the
// development page server's ("http://127.0.0.1:9245"), empty when none.
// Origins are compared as the whole scheme and authority, in ASCII case of
// the scheme and host, so "qv://app.evil" or "http://127.0.0.1:92450" never
// pass for them.
Navigation DecideNavigation(std::string_view uri, std::string_view page_origin, std::string_view dev_origin = {});

// Whether `uri` is a page of one of the two origins.
bool IsOwnPage(std::string_view uri, std::string_view page_origin, std::string_view dev_origin = {});

}  // namespace qv::app::host

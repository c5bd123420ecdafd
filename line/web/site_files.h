// The site's own script and style sheet, served as files: no inline
// script anywhere, so the security policy can forbid it.
#pragma once

namespace line::web {

// Updates the Line page from the live events, writing text only (never
// HTML), and keeps the token a person types in a cookie.
extern const char kSiteScript[];
extern const char kSiteStyle[];

}  // namespace line::web

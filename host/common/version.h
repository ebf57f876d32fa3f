// The version of vok-httpd: the package's, set by the build.
#pragma once

namespace host {

extern const char kVersion[];

}  // namespace host

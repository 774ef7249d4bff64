// Build settings fixed when the program is built. Only the app module reads
// them; every other module takes what it needs as parameters.
#pragma once

#include <string_view>

namespace kryvane::buildinfo {

extern const std::string_view Version;
extern const std::string_view BuildDate;
extern const std::string_view GitHash;
extern const std::string_view Variant;
extern const std::string_view Stage;
// Repository host name, possibly with a port in a development build.
extern const std::string_view RepoHost;
// Master certificate in PEM form; empty when the build embeds none.
extern const std::string_view MasterCertPEM;

}  // namespace kryvane::buildinfo

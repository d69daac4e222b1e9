// Files compiled into nuvra-devcentral (embed.cmake writes their
// definitions): the database schema and the phone simulator page.
#ifndef NUVRA_TOOLS_DEVCENTRAL_EMBEDDED_H_
#define NUVRA_TOOLS_DEVCENTRAL_EMBEDDED_H_

#include <string_view>

namespace nuvra::devcentral {

extern const std::string_view kSchemaSql;
extern const std::string_view kIndexHtml;
extern const std::string_view kAppCss;
extern const std::string_view kAppJs;

}  // namespace nuvra::devcentral

#endif  // NUVRA_TOOLS_DEVCENTRAL_EMBEDDED_H_

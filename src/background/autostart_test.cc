#include "background/autostart.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvra {
namespace {

std::string plistFor(const std::string& escaped) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>dev.nuvra.connector</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         escaped +
         "</string><string>-background</string></array>\n"
         "<key>RunAtLoad</key><true/>\n"
         "</dict></plist>\n";
}

TEST(LaunchAgentTest, EscapesThePathAsXmlText) {
  struct Case {
    const char* name;
    std::string path;
    std::string escaped;
  } cases[] = {
      {"plain", "/Users/ana/Library/Application Support/Nuvra/bin/x",
       "/Users/ana/Library/Application Support/Nuvra/bin/x"},
      {"ampersand and less-than", "/Users/a&b/<x>",
       "/Users/a&amp;b/&lt;x&gt;"},
      {"quotes", "/a\"b'c", "/a&#34;b&#39;c"},
      {"tab lf cr", "/a\tb\nc\rd", "/a&#x9;b&#xA;c&#xD;d"},
      {"accents kept", "/Users/joão/ç", "/Users/joão/ç"},
      {"invalid utf-8", std::string("/a\xff\xc3(b"),
       "/a\xef\xbf\xbd\xef\xbf\xbd(b"},
      {"control outside xml", std::string("/a\x01z"), "/a\xef\xbf\xbdz"},
      {"surrogate bytes", std::string("/\xed\xa0\x80"),
       "/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"four-byte kept", "/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchAgent(c.path), plistFor(c.escaped));
  }
}

TEST(LaunchAgentTest, LivesInTheUsersLaunchAgentsFolder) {
  EXPECT_EQ(startupFile("/Users/ana"),
            "/Users/ana/Library/LaunchAgents/dev.nuvra.connector.plist");
  EXPECT_EQ(startupFile("/Users/ana/"),
            "/Users/ana/Library/LaunchAgents/dev.nuvra.connector.plist");
}

TEST(DesktopEntryTest, QuotesAndEscapesTheExecArgument) {
  struct Case {
    const char* name;
    std::string path;
    std::string exec;
  } cases[] = {
      {"plain", "/home/ana/.config/Nuvra/bin/nuvra-connector-0.6.1",
       "\"/home/ana/.config/Nuvra/bin/nuvra-connector-0.6.1\""},
      {"spaces", "/home/ana/Meu Projeto/x", "\"/home/ana/Meu Projeto/x\""},
      // A quote takes a backslash inside the quotes, and the key file's
      // string escapes double that backslash.
      {"double quote", "/a\"b", "\"/a\\\\\"b\""},
      {"dollar", "/a$HOME", "\"/a\\\\$HOME\""},
      {"backtick", "/a`b`", "\"/a\\\\`b\\\\`\""},
      {"backslash", "/a\\b", "\"/a\\\\\\\\b\""},
      {"percent", "/a%f", "\"/a%%f\""},
      {"single quote and reserved", "/a'b;c&d|e*f?g#h=(i)~<j>",
       "\"/a'b;c&d|e*f?g#h=(i)~<j>\""},
      {"line break and tab", "/a\nb\tc\rd", "\"/a\\nb\\tc\\rd\""},
      {"invalid utf-8", std::string("/a\xff"), "\"/a\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktopEntry(c.path),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Nuvra Connector\n"
              "Exec=" + c.exec + " -background\n"
              "Terminal=false\n");
  }
}

TEST(DesktopEntryTest, LivesInTheAutostartFolderOfTheConfigFolder) {
  EXPECT_EQ(desktopStartupFile("/home/ana/.config"),
            "/home/ana/.config/autostart/dev.nuvra.connector.desktop");
  EXPECT_EQ(desktopStartupFile("/xdg/"),
            "/xdg/autostart/dev.nuvra.connector.desktop");
}

}  // namespace
}  // namespace nuvra

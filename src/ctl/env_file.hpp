// The settings file the service's unit reads (systemd's EnvironmentFile= syntax), read by the
// command line so that it reaches the broker the service uses without the operator copying
// anything.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamsor::ctl {

struct EnvAssignment {
    std::string name;
    std::string value;
    bool operator==(const EnvAssignment&) const = default;
};

// Lines of NAME=VALUE; blank lines and lines starting with '#' or ';' are skipped. White space
// around the name and the value goes; a value in double quotes keeps its spaces and takes
// backslash escapes, one in single quotes is taken as it stands. The error names the line.
// A name assigned again keeps its first place and takes the later value, as systemd reads the
// file: the tool must reach the broker and CouchDB the service reaches.
std::expected<std::vector<EnvAssignment>, std::string> parse_env_file(std::string_view text);

}  // namespace tamsor::ctl

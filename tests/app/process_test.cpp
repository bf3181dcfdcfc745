// The service binary as a process: exit statuses and closing lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Run {
    int status;
    std::string output;
};

Run run_service(const std::string& env) {
    std::string cmd = "env -i NO_COLOR=1 " + env + " " ZELVO_TAMSOR_BIN " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

}  // namespace

TEST(Process, BadSettingsEndWithStatusOneAndTheirMessage) {
    struct Case {
        const char* env;
        const char* error;
    };
    for (auto [env, error] : std::initializer_list<Case>{
             {"TAMSOR_SERIAL_BAUD=-9600", "error=\"TAMSOR_SERIAL_BAUD must be a number\""},
             {"TAMSOR_SERIAL_BAUD=0x2580", "error=\"TAMSOR_SERIAL_BAUD must be a number\""},
             {"TAMSOR_MQTT_PORT=65536", "error=\"TAMSOR_MQTT_PORT must be parseable\""},
             {"TAMSOR_READ_RETRIES=256", "error=\"TAMSOR_READ_RETRIES must be parseable\""},
             {"TAMSOR_MQTT_CA_FILE=/ca.pem TAMSOR_MQTT_CERT_FILE=/client.pem",
              "error=\"TAMSOR_MQTT_CERT_FILE is set without TAMSOR_MQTT_KEY_FILE: a client "
              "certificate needs both\""},
         }) {
        auto r = run_service(env);
        EXPECT_EQ(r.status, 1) << env << "\n" << r.output;
        EXPECT_NE(r.output.find("ERROR zelvo_tamsor: fatal error " + std::string(error)),
                  std::string::npos)
            << r.output;
        // Nothing is started before the configuration is complete.
        EXPECT_EQ(r.output.find("starting zelvo-tamsor"), std::string::npos) << r.output;
    }
}

// Tests of the fake driver library that Quorbit's tests use: each behaviour
// of FAKE_DRALIXSER and the call log.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "dralixser.h"
#include "scratch_dir.h"

#ifndef FAKE_DRALIXSER_FILE
#error "FAKE_DRALIXSER_FILE must name the fake libdralixser.so"
#endif

namespace {

using test_support::read_file;

// The fake loaded privately, so it cannot be confused with the real library.
class FakeLibrary {
public:
    // RTLD_NOW resolves the library's functions here, so a fault in loading shows at once and not
    // at a later call. RTLD_LOCAL keeps its names out of the lookups of libraries loaded
    // afterwards.
    FakeLibrary() : handle_(dlopen(FAKE_DRALIXSER_FILE, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        load(ini, "IniComm");
        load(ini2, "IniComm2");
        load(env, "EnvComm");
        load(rec, "RecComm");
    }
    // The four function pointers lead into the loaded library and must not be called after this.
    ~FakeLibrary() { dlclose(handle_); }
    // A copy would close the same handle a second time.
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;

    int (*ini)(const char*) = nullptr;
    int (*ini2)(const char*) = nullptr;
    int (*env)(const char*) = nullptr;
    int (*rec)(int, char*) = nullptr;

private:
    // Fn is deduced from the member passed in, so each symbol is cast to that member's own
    // signature.
    template <typename Fn>
    void load(Fn& fn, const char* name) {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("missing ") + name);
        fn = reinterpret_cast<Fn>(symbol);
    }
    void* handle_;
};

// The three numbers tell success (1) from failure (0) and are compared only as zero or not. A null
// reply means the area is not looked at.
struct Case {
    const char* behaviour;
    int ini;
    int env;
    int rec;
    const char* reply;
};

// Each failure stands alone: after "ini_fail" the other calls still succeed, as the fake does not
// ask for an open port.
constexpr std::array kCases = {
    Case{"ok:OK 000", 1, 1, 1, "OK 000"},
    Case{"ok:", 1, 1, 1, ""},
    Case{"empty", 1, 1, 1, ""},
    Case{"ini_fail", 0, 1, 1, ""},
    Case{"env_fail", 1, 0, 1, ""},
    Case{"rec_fail", 1, 1, 0, nullptr},
};

TEST(FakeDralixser, EachBehaviourAndTheCallLog) {
    test_support::scratch_dir dir;
    const std::string log = (dir / "calls.log").string();
    setenv("FAKE_DRALIXSER_LOG", log.c_str(), 1);
    FakeLibrary fake;
    for (const Case& c : kCases) {
        // Takes effect without loading the fake again, because it reads the variable at every
        // call.
        setenv("FAKE_DRALIXSER", c.behaviour, 1);
        EXPECT_EQ(fake.ini("COM1:9600") != 0, c.ini != 0) << c.behaviour;
        EXPECT_EQ(fake.ini2("COM2") != 0, c.ini != 0) << c.behaviour;
        EXPECT_EQ(fake.env("cmd") != 0, c.env != 0) << c.behaviour;
        std::array<char, DRALIXSER_AREA_SIZE> area;
        area.fill('#');
        EXPECT_EQ(fake.rec(7, area.data()) != 0, c.rec != 0) << c.behaviour;
        if (c.reply != nullptr) {
            EXPECT_STREQ(area.data(), c.reply) << c.behaviour;
        }
    }
    std::string expected;
    // Failed calls are logged too, so each of the six cases adds the same four lines, 24 in all.
    for (std::size_t i = 0; i < kCases.size(); ++i) expected += "IniComm COM1:9600\nIniComm2 COM2\nEnvComm cmd\nRecComm 7\n";
    EXPECT_EQ(read_file(log), expected);
    // The environment outlives the test, so the variables are cleared for those that follow.
    unsetenv("FAKE_DRALIXSER");
    unsetenv("FAKE_DRALIXSER_LOG");
}

TEST(FakeDralixser, LongReplyIsCutToTheArea) {
    const std::string reply(5000, 'x');
    setenv("FAKE_DRALIXSER", ("ok:" + reply).c_str(), 1);
    FakeLibrary fake;
    // The 16 spare bytes lie past the size the fake knows, so a write beyond it would replace a
    // '#'.
    std::array<char, DRALIXSER_AREA_SIZE + 16> area;
    area.fill('#');
    ASSERT_NE(fake.rec(1, area.data()), 0);
    // Of the 5000 characters, DRALIXSER_AREA_SIZE - 1 remain, which leaves the last byte of the
    // area for the closing zero.
    EXPECT_EQ(std::string(area.data()), reply.substr(0, DRALIXSER_AREA_SIZE - 1));
    EXPECT_EQ(area[DRALIXSER_AREA_SIZE], '#');
    unsetenv("FAKE_DRALIXSER");
}

}  // namespace

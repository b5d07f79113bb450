// trifat as its users take it: installed (CMake package, pkg-config, the
// header alone), embedded with add_subdirectory on a machine without
// GoogleTest, as a shared library that exports the File API alone, and as a
// Debian package. A C program compiled with -std=c99 -Wall -Werror is the
// caller throughout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/fs.h"
#include "tests/support.h"

using namespace fixture;

namespace {

const std::string SOURCE = TRIFAT_SOURCE_DIR;
const std::string BINARY = TRIFAT_BINARY_DIR;
const std::string CONSUMER = SOURCE + "/tests/consumer";

// The installed library of a sanitizer build needs the sanitizer runtime in
// every program that links it: these checks run in the normal build.
#ifdef TRIFAT_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// A scratch folder removed with everything in it.
struct Scratch {
    std::string path;
    explicit Scratch(const std::string& tag) : path(temp_path(tag)) { run("rm -rf " + sh(path) + " && mkdir -p " + sh(path)); }
    ~Scratch() { run("rm -rf " + sh(path)); }
};

// Runs a command and expects success, showing its output when it fails.
void ok(const std::string& command) {
    std::string out;
    ASSERT_EQ(run(command + " 2>&1", &out), 0) << command << "\n" << out;
}

// Runs the consumer program on a fresh image and expects its success line.
void expect_consumer_runs(const std::string& program, const std::string& env = "") {
    Image img("consumer", 140000ull * 512);
    std::string out;
    ASSERT_EQ(run(env + " " + sh(program) + " " + sh(img.path), &out), 0) << out;
    EXPECT_EQ(out, std::string(TRIFAT_VERSION) + " ok\n");
    std::string report;
    EXPECT_TRUE(fsck_fat_clean(img.path, &report)) << report;
}

// Runs a program whose own names are the library's internal ones
// (tests/consumer/own_names.c, .cpp) on a fresh image: its exit status
// tells which step failed, and its volume must be clean.
void expect_own_names_run(const std::string& program, bool exfat) {
    Image img("own-names", 140000ull * 512);
    std::string out;
    ASSERT_EQ(run(sh(program) + " " + sh(img.path), &out), 0) << program << "\n" << out;
    EXPECT_EQ(out, "own names ok\n");
    std::string report;
    EXPECT_TRUE(exfat ? fsck_exfat_clean(img.path, &report) : fsck_fat_clean(img.path, &report)) << report;
}

// The functions api/fs.h declares, one a line, sorted.
std::string declared_functions() {
    std::string names;
    run("grep -oE '^[A-Za-z_][A-Za-z0-9_ *]*[ *]fs_[a-z0-9_]+\\(' " + sh(SOURCE + "/api/fs.h") +
            " | grep -oE 'fs_[a-z0-9_]+' | sort -u",
        &names);
    return names;
}

// The global names a library file defines as nm shows them (nm_options
// choose the table), one a line, sorted: the File API's functions alone.
void expect_only_the_api_defined(const std::string& library, const std::string& nm_options) {
    std::string names;
    ASSERT_EQ(run("nm " + nm_options + " --defined-only " + sh(library) + " | awk 'NF == 3 {print $3}' | sort -u",
                  &names),
              0)
        << names;
    ASSERT_FALSE(names.empty()) << library;
    EXPECT_EQ(names, declared_functions()) << library << " (nm " << nm_options << ")";
}

}  // namespace

TEST(Package, VersionIsOneEverywhere) {
    EXPECT_STREQ(fs_version(), TRIFAT_VERSION);
    EXPECT_STREQ(TRIFAT_VERSION, TRIFAT_VERSION_TEXT);
    for (const char* program : {"trifat", "trifat-stress"}) {
        std::string out;
        ASSERT_EQ(run(sh(BINARY + "/" + program) + " --version", &out), 0);
        EXPECT_EQ(out, std::string(program) + " " + TRIFAT_VERSION + "\n");
    }
}

TEST(Package, InstalledTreeServesFindPackageAndPkgConfig) {
    if (SANITIZED) GTEST_SKIP() << "checked in the normal build";
    Scratch prefix("prefix"), build("consumer-build");
    ok("cmake --install " + sh(BINARY) + " --prefix " + sh(prefix.path));

    // The public header and the result codes it includes, alone in their
    // own folder.
    std::string headers;
    run("cd " + sh(prefix.path + "/include") + " && find . -type f | sort", &headers);
    EXPECT_EQ(headers, "./trifat/fs.h\n./trifat/fs_codes.h\n");
    std::string libs;
    run("find " + sh(prefix.path) + " -name 'libtrifat*' -o -name trifatConfig.cmake -o -name trifat.pc", &libs);
    EXPECT_NE(libs.find("libtrifat.a"), std::string::npos) << libs;
    EXPECT_NE(libs.find("trifatConfig.cmake"), std::string::npos) << libs;
    EXPECT_NE(libs.find("trifat.pc"), std::string::npos) << libs;

    // find_package(trifat) and trifat::trifat.
    ok("cmake -S " + sh(CONSUMER) + " -B " + sh(build.path) + " -G Ninja -DCMAKE_PREFIX_PATH=" + sh(prefix.path));
    ok("cmake --build " + sh(build.path));
    expect_consumer_runs(build.path + "/consumer");

    // The static library defines the File API and no other global name: a C
    // caller's own `open_files` or `geometry` is its own, and so are a C++
    // caller's functions of the library's internal names.
    expect_only_the_api_defined(prefix.path + "/lib/libtrifat.a", "-g");
    expect_own_names_run(build.path + "/own_names", true);

    // pkg-config, with the prefix found from where the .pc file lies.
    std::string pc;
    run("dirname \"$(find " + sh(prefix.path) + " -name trifat.pc)\"", &pc);
    while (!pc.empty() && pc.back() == '\n') pc.pop_back();
    std::string flags = "$(PKG_CONFIG_PATH=" + sh(pc) + " pkg-config --cflags --libs trifat)";
    ok("cc -std=c99 -Wall -Werror " + sh(CONSUMER + "/main.c") + " -o " + sh(build.path + "/by-pkg-config") + " " + flags);
    expect_consumer_runs(build.path + "/by-pkg-config");
    ok("c++ -std=c++17 -Wall -Wextra -Werror " + sh(CONSUMER + "/own_names.cpp") + " -o " +
       sh(build.path + "/own-names-cxx") + " " + flags);
    expect_own_names_run(build.path + "/own-names-cxx", false);

    // The manual pages and the completion.
    for (const char* page : {"trifat", "trifat-stress"}) {
        std::string text;
        std::string file = prefix.path + "/share/man/man1/" + page + ".1.gz";
        ASSERT_EQ(run("MANWIDTH=80 man -l " + sh(file) + " 2>&1", &text), 0) << text;
        EXPECT_NE(text.find("SYNOPSIS"), std::string::npos) << text;
    }
    ok("bash -n " + sh(prefix.path + "/share/bash-completion/completions/trifat"));
}

// Embedded with add_subdirectory where GoogleTest cannot be found, and built
// shared: the library alone is built, and it exports fs_* and nothing else.
TEST(Package, EmbeddedSharedLibraryNeedsNoGoogleTestAndExportsTheApiAlone) {
    if (SANITIZED) GTEST_SKIP() << "checked in the normal build";
    Scratch build("embedded-build");
    ok("cmake -S " + sh(CONSUMER) + " -B " + sh(build.path) + " -G Ninja -DTRIFAT_SOURCE=" + sh(SOURCE) +
       " -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DBUILD_SHARED_LIBS=ON");
    ok("cmake --build " + sh(build.path));
    std::string built;
    run("cd " + sh(build.path) + " && find . -name 'trifat_tests' -o -name 'trifat' -type f -o -name 'libtrifat.so*' -type f",
        &built);
    EXPECT_EQ(built.find("trifat_tests"), std::string::npos) << built;
    // Both the dynamic symbols and the library's own table.
    expect_only_the_api_defined(build.path + "/trifat/libtrifat.so", "-D");
    expect_only_the_api_defined(build.path + "/trifat/libtrifat.so", "-g");
    expect_consumer_runs(build.path + "/consumer");
    expect_own_names_run(build.path + "/own_names", true);
}

TEST(Package, DebianPackageInstallsAndRuns) {
    if (SANITIZED) GTEST_SKIP() << "checked in the normal build";
    Scratch out("deb"), root("deb-root");
    ok("cd " + sh(out.path) + " && cpack -G DEB --config " + sh(BINARY + "/CPackConfig.cmake"));
    std::string deb;
    run("ls " + sh(out.path) + "/*.deb", &deb);
    while (!deb.empty() && deb.back() == '\n') deb.pop_back();
    ASSERT_FALSE(deb.empty());
    std::string fields;
    ok("dpkg-deb --field " + sh(deb) + " Package Version");
    run("dpkg-deb --field " + sh(deb) + " Package Version", &fields);
    EXPECT_EQ(fields, std::string("Package: trifat\nVersion: ") + TRIFAT_VERSION + "\n");

    // dpkg -i into a scratch root with a database of its own.
    const std::string admin = root.path + "/var/lib/dpkg";
    ok("mkdir -p " + sh(admin + "/info") + " " + sh(admin + "/updates") + " && touch " + sh(admin + "/status") + " " +
       sh(admin + "/available"));
    ok("dpkg --root=" + sh(root.path) + " --admindir=" + sh(admin) + " --force-depends --force-not-root --path-include='/usr/share/man/*' -i " + sh(deb));
    std::string version;
    ASSERT_EQ(run(sh(root.path + "/usr/bin/trifat") + " --version", &version), 0);
    EXPECT_EQ(version, std::string("trifat ") + TRIFAT_VERSION + "\n");
    std::string page;
    ASSERT_EQ(run("MANWIDTH=80 man -l " + sh(root.path + "/usr/share/man/man1/trifat.1.gz") + " 2>&1", &page), 0);
    EXPECT_NE(page.find("trifat format IMAGE"), std::string::npos) << page;
    std::string files;
    run("dpkg-deb --contents " + sh(deb), &files);
    for (const char* f : {"usr/include/trifat/fs.h", "usr/bin/trifat-stress", "libtrifat.a", "trifat.pc",
                          "trifatConfig.cmake", "man1/trifat-stress.1.gz", "completions/trifat",
                          " ./usr/share/doc/trifat/copyright\n"})
        EXPECT_NE(files.find(f), std::string::npos) << f << " missing from\n" << files;

    // trifat mount needs fuse3's fusermount3, which the package recommends
    // where the mount is built.
    std::string mount_probe, recommends;
    run(sh(BINARY + "/trifat") + " mount /nonexistent-image /nonexistent-dir", &mount_probe);
    run("dpkg-deb --field " + sh(deb) + " Recommends", &recommends);
    if (mount_probe.find("not available in this build") == std::string::npos)
        EXPECT_EQ(recommends, "fuse3\n");
    else
        EXPECT_EQ(recommends, "");

    // The copyright file in Debian's machine-readable form: a header
    // paragraph, one for every file, the licence's text; the text is the
    // LICENSE file's, every line indented and an empty one written " .".
    std::string copyright;
    ASSERT_EQ(run("dpkg-deb --fsys-tarfile " + sh(deb) + " | tar -xO ./usr/share/doc/trifat/copyright", &copyright), 0);
    std::vector<std::string> paragraphs;
    if (!copyright.empty() && copyright.back() == '\n') copyright.pop_back();
    for (size_t at = 0; at < copyright.size();) {
        size_t end = copyright.find("\n\n", at);
        if (end == std::string::npos) end = copyright.size();
        paragraphs.push_back(copyright.substr(at, end - at) + "\n");
        at = end + 2;
    }
    ASSERT_EQ(paragraphs.size(), 3u) << copyright;
    EXPECT_EQ(paragraphs[0].rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    EXPECT_NE(paragraphs[0].find("\nUpstream-Name: trifat\n"), std::string::npos);
    EXPECT_EQ(paragraphs[1], "Files: *\nCopyright: 2026 trifat developers\nLicense: Expat\n");
    EXPECT_EQ(paragraphs[2].rfind("License: Expat\n", 0), 0u);
    std::vector<uint8_t> licence_bytes = read_file(SOURCE + "/LICENSE");
    std::string licence(licence_bytes.begin(), licence_bytes.end());
    EXPECT_EQ(licence.rfind("MIT License\n\nCopyright (c) 2026 trifat developers\n\n", 0), 0u) << licence;
    std::string body = licence.substr(licence.find("Permission is hereby granted")), indented = "License: Expat\n";
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\n', at);
        std::string line = body.substr(at, end - at);
        indented += " " + (line.empty() ? std::string(".") : line) + "\n";
        at = end + 1;
    }
    EXPECT_EQ(paragraphs[2], indented);
}

// Tests are built where GoogleTest is: asked for, a missing GoogleTest stops
// the configuration; by default a build of its own leaves them out with a
// line that says so.
TEST(Package, TestsFollowGoogleTest) {
    if (SANITIZED) GTEST_SKIP() << "checked in the normal build";
    Scratch asked("tests-asked"), defaulted("tests-default"), found("tests-found");
    const std::string no_gtest = " -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTRIFAT_FUSE=OFF";
    std::string out;
    EXPECT_NE(run("cmake -S " + sh(SOURCE) + " -B " + sh(asked.path) + no_gtest + " -DTRIFAT_BUILD_TESTS=ON", &out), 0);
    EXPECT_NE(out.find("TRIFAT_BUILD_TESTS is ON but GoogleTest was not found"), std::string::npos) << out;

    ASSERT_EQ(run("cmake -S " + sh(SOURCE) + " -B " + sh(defaulted.path) + no_gtest, &out), 0) << out;
    EXPECT_NE(out.find("-- GoogleTest not found: the tests are not built"), std::string::npos) << out;
    std::string targets;
    run("cmake --build " + sh(defaulted.path) + " --target help", &targets);
    EXPECT_EQ(targets.find("trifat_tests"), std::string::npos) << targets;
    EXPECT_NE(targets.find("trifat-tool"), std::string::npos) << targets;

    // Found, the default builds them.
    ASSERT_EQ(run("cmake -S " + sh(SOURCE) + " -B " + sh(found.path) + " -G Ninja -DTRIFAT_FUSE=OFF", &out), 0) << out;
    EXPECT_EQ(out.find("GoogleTest not found"), std::string::npos) << out;
    run("cmake --build " + sh(found.path) + " --target help", &targets);
    EXPECT_NE(targets.find("trifat_tests"), std::string::npos) << targets;
}

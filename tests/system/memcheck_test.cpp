// One run of the real program under valgrind's memcheck, through its success
// and failure paths: no error, and no memory left but the package key's.
#include <gtest/gtest.h>

#include "sandbox.h"
#include "support.h"

using namespace testsupport;

TEST(Memcheck, ARunOfTheProgramHasNoMemoryError) {
    REQUIRE_SANDBOX();
    Package pkg(make_temp_dir());
    pkg.scripts();
    pkg.payload("lib/app", pattern(3 * 1024 * 1024 + 5));
    pkg.raw("setup/broken", "not ciphertext");
    pkg.raw("setup/empty", "");
    pkg.flash(pattern(100000));
    Options o;
    o.args = {"-d"};
    o.wrapper = {"valgrind", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
                 "--errors-for-leak-kinds=all", "--suppressions=" VALGRIND_SUPPRESSIONS};
    Result r = run_in_sandbox(pkg, o);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("ERROR SUMMARY: 0 errors")) << r.err;
    EXPECT_TRUE(r.file("setup/lib/app") == pattern(3 * 1024 * 1024 + 5));
}

// The self-check executable: runs the library's named self-checks and reports each as passed or
// failed.
//
//   vexa-selfcheck                                       # every check
//   vexa-selfcheck encoder_reference_is_finite_and_repeatable live_allocations_do_not_overlap
//   vexa-selfcheck --gtest_list_tests                    # the names
//
// Positional arguments name the checks to run; any GoogleTest flag is accepted as well. A name
// that is no self-check fails the run with "unknown self-check NAME" rather than running nothing
// and reporting success.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

bool is_self_check(const std::string& name) {
    const testing::UnitTest& checks = *testing::UnitTest::GetInstance();
    for (int s = 0; s < checks.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *checks.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            if (suite.GetTestInfo(t)->name() == name) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> gtest_args;
    std::vector<std::string> names;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (i == 0 || arg.starts_with("-")) {
            gtest_args.push_back(argv[i]);
            continue;
        }
        names.push_back(arg);
    }
    std::string filter;
    for (const std::string& name : names) {
        filter += (filter.empty() ? "*." : ":*.") + name;
    }
    std::string filter_flag = "--gtest_filter=" + filter;
    if (!filter.empty()) {
        gtest_args.push_back(filter_flag.data());
    }
    int gtest_argc = static_cast<int>(gtest_args.size());
    gtest_args.push_back(nullptr);  // argv is null-terminated
    testing::InitGoogleTest(&gtest_argc, gtest_args.data());
    for (const std::string& name : names) {
        if (!is_self_check(name)) {
            std::cerr << "unknown self-check " << name << '\n';
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}

// The self-check executable: runs the library's named self-checks and reports each as passed or
// failed.
//
//   vexa-selfcheck                                       # every check
//   vexa-selfcheck encoder_reference_is_finite_and_repeatable live_allocations_do_not_overlap
//   vexa-selfcheck --gtest_list_tests                    # the names
//
// Positional arguments name the checks to run; any GoogleTest flag is accepted as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<char*> gtest_args;
    std::string filter;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (i == 0 || arg.starts_with("-")) {
            gtest_args.push_back(argv[i]);
            continue;
        }
        filter += (filter.empty() ? "*." : ":*.") + arg;
    }
    std::string filter_flag = "--gtest_filter=" + filter;
    if (!filter.empty()) {
        gtest_args.push_back(filter_flag.data());
    }
    int gtest_argc = static_cast<int>(gtest_args.size());
    gtest_args.push_back(nullptr);  // argv is null-terminated
    testing::InitGoogleTest(&gtest_argc, gtest_args.data());
    return RUN_ALL_TESTS();
}

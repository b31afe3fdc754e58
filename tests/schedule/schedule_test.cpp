/*
 * Unit tests for the compiler's value types, each building its values inline with no shared state.
 * They check how compile errors render through to_string and debug_string, including an exchange
 * error converted into a CompileError. They check that SpecializationKey and SharedText compare,
 * hash and print by their text, whether that text borrows a literal or owns a copy. They also
 * check that peak_sram iterates tiles in ascending order, how Transfer, Allocation and Phase
 * records print, and the small helpers on Phase, AllocationKind and lifetimes_overlap.
 */
#include "vexa/compiler.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vexa {
namespace {

// Renders a value through its operator<<, so the stream form, as opposed to debug_string, can be
// compared against exact text.
template <typename T>
std::string debug_text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(CompileError, DisplaysEachVariantWithItsPrefix) {
    EXPECT_EQ(to_string(CompileError{CompileError::Memory{"address overflow"}}),
              "SRAM allocation failed: address overflow");
    EXPECT_EQ(to_string(CompileError{CompileError::Graph{"graph has no outputs"}}),
              "invalid graph: graph has no outputs");
    // An ExchangeError converts into a CompileError that wraps it in the Exchange variant;
    // to_string chains both prefixes, outer first, and the equality below checks that the
    // conversion built the explicitly nested form.
    CompileError converted =
        exchange::ExchangeError{exchange::ExchangeError::Schedule{"send instruction operand"}};
    EXPECT_EQ(to_string(converted),
              "exchange lowering failed: exchange schedule is not encodable: send instruction "
              "operand");
    EXPECT_EQ(converted, (CompileError{CompileError::Exchange{exchange::ExchangeError{
                             exchange::ExchangeError::Schedule{"send instruction operand"}}}}));
    // debug_string names each variant and quotes the message, nesting the inner variant inside the
    // outer one.
    EXPECT_EQ(debug_string(converted), "Exchange(Schedule(\"send instruction operand\"))");
    EXPECT_EQ(debug_string(CompileError{CompileError::Graph{"x"}}), "Graph(\"x\")");
}

TEST(Schedule, SpecializationKeysCompareOperationsByText) {
    using namespace literals;
    // The same operation text comes from a literal and from a string assembled at run time; the
    // keys compare equal and print alike, so comparison goes by content, not by where the
    // characters live.
    SpecializationKey from_literal{.operation = "matmul"_static, .role = "body"_static};
    std::string owned = "mat";
    owned += "mul";
    SpecializationKey from_owned{.operation = owned, .role = std::string_view("body")};
    EXPECT_EQ(from_literal, from_owned);
    EXPECT_EQ(debug_text(from_literal), debug_text(from_owned));
    EXPECT_NE(debug_text(from_literal).find("operation: \"matmul\""), std::string::npos);
    // Changing only worker_count makes the keys differ, so that field takes part in the comparison
    // too.
    from_owned.worker_count = 6;
    EXPECT_NE(from_literal, from_owned);
}

TEST(SharedText, BorrowsLiteralsSharesCopiesAndComparesByText) {
    using namespace literals;
    static constexpr char literal[] = "gemm_f16_init_small_rows";
    // The literal operator is called directly with the array and its length minus the terminating
    // null; the resulting text points at the array itself.
    const SharedText borrowed = operator""_static(literal, sizeof literal - 1);
    EXPECT_EQ(borrowed.data(), literal);

    std::string source = "attention-qk-batch-0-head-3";
    const SharedText owned = source;
    source[0] = 'X';  // the text was copied, not borrowed
    EXPECT_EQ(owned, "attention-qk-batch-0-head-3");
    // Copying a SharedText shares its buffer: both data pointers are equal.
    const SharedText copy = owned;
    EXPECT_EQ(copy.data(), owned.data());

    EXPECT_EQ(SharedText("gemm_f16_init_small_rows"), borrowed);
    // A text rebuilt from an owned copy hashes like the borrowed one, as it must since the two
    // compare equal.
    EXPECT_EQ(std::hash<SharedText>{}(SharedText(std::string(borrowed.view()))),
              std::hash<SharedText>{}(borrowed));
    // Ordering follows the text: "add_f16" sorts before "copy_u64".
    EXPECT_LT(SharedText("add_f16"), SharedText("copy_u64"));
    EXPECT_TRUE(SharedText().empty());
    // An empty literal equals the default-constructed text.
    EXPECT_EQ(SharedText(""), SharedText());
    EXPECT_EQ(owned.str(), "attention-qk-batch-0-head-3");
}

TEST(Schedule, PeakSramIteratesByAscendingTile) {
    Schedule schedule;
    // Tiles are inserted as 5, 1, 3, and iteration must yield them as 1, 3, 5.
    schedule.peak_sram[5] = 50;
    schedule.peak_sram[1] = 10;
    schedule.peak_sram[3] = 30;
    std::vector<std::uint16_t> order;
    for (const auto& [tile, peak] : schedule.peak_sram) {
        order.push_back(tile);
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{1, 3, 5}));
}

TEST(Schedule, RecordsPrintTheirStructuralForm) {
    EXPECT_EQ(debug_text(Transfer{0, 1, TensorId{0}, 64}),
              "Transfer { source_tile: 0, destination_tile: 1, tensor: TensorId(0), bytes: 64 }");
    // The positional fields are tensor, tile, address, size, live_from and live_until; the address
    // 0x50000 prints in decimal as 327680.
    Allocation staging{TensorId{2}, 3, 0x50000, 16, 7, 8, AllocationKind::ExchangeStaging{7}};
    EXPECT_EQ(debug_text(staging),
              "Allocation { tensor: TensorId(2), tile: 3, address: 327680, size: 16, live_from: 7, "
              "live_until: 8, kind: ExchangeStaging { phase: 7 } }");
    // The specialization braces fill operation, shape, worker_count, role and alignment in that
    // order, as the expected text shows.
    KernelCommand command{
        .tile = 1,
        .output = TensorId{4},
        .inputs = {TensorId{1}},
        .arguments = {},
        .specialization = {"gelu", {2, 8}, 1, "body", 16},
        .metadata = {{"label", "g"}},
    };
    EXPECT_EQ(debug_text(Phase{Phase::Compute{OpId{3}, {command}}}),
              "Compute { op: OpId(3), commands: [KernelCommand { tile: 1, output: TensorId(4), "
              "inputs: [TensorId(1)], arguments: [], specialization: SpecializationKey { "
              "operation: \"gelu\", shape: [2, 8], worker_count: 1, role: \"body\", alignment: 16 "
              "}, metadata: {\"label\": \"g\"} }] }");
}

TEST(Schedule, PhaseAndAllocationKindHelpers) {
    // An exchange phase has no compute part, so compute() returns null while exchange() reaches
    // its transfers.
    Phase exchange = Phase::Exchange{{Transfer{0, 1, TensorId{0}, 4}}};
    EXPECT_TRUE(exchange.is_exchange());
    EXPECT_EQ(exchange.compute(), nullptr);
    EXPECT_EQ(exchange.exchange()->transfers.size(), 1u);
    EXPECT_EQ(AllocationKind{AllocationKind::ExchangeStaging{3}}.staging_phase(), 3u);
    // A default AllocationKind is not staging, so it has no staging phase.
    EXPECT_EQ(AllocationKind{}.staging_phase(), std::nullopt);
    // Lifetimes are half-open: [0, 2) and [1, 3) share phase 1, but [0, 2) and [2, 3) only meet at
    // 2, which the first range excludes.
    EXPECT_TRUE(lifetimes_overlap(0, 2, 1, 3));
    EXPECT_FALSE(lifetimes_overlap(0, 2, 2, 3));
}

}  // namespace
}  // namespace vexa

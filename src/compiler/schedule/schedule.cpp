#include "vexa/schedule/schedule.hpp"

#include "vexa/support/debug.hpp"
#include "vexa/support/overloaded.hpp"

namespace vexa {

using support::DebugStruct;

std::ostream& operator<<(std::ostream& os, Sharding sharding) {
    switch (sharding) {
        case Sharding::Replicated:
            return os << "Replicated";
        case Sharding::Rows:
            return os << "Rows";
        case Sharding::Columns:
            return os << "Columns";
        case Sharding::Heads:
            return os << "Heads";
    }
    return os << "Sharding(" << static_cast<int>(sharding) << ')';
}

std::ostream& operator<<(std::ostream& os, const Layout& l) {
    return DebugStruct(os, "Layout")
        .field("tensor", l.tensor)
        .field("tiles", l.tiles)
        .field("sharding", l.sharding)
        .field("alignment", l.alignment)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
    return DebugStruct(os, "Transfer")
        .field("source_tile", t.source_tile)
        .field("destination_tile", t.destination_tile)
        .field("tensor", t.tensor)
        .field("bytes", t.bytes)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const SpecializationKey& k) {
    return DebugStruct(os, "SpecializationKey")
        .field("operation", k.operation)
        .field("shape", k.shape)
        .field("worker_count", k.worker_count)
        .field("role", k.role)
        .field("alignment", k.alignment)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const KernelCommand& c) {
    return DebugStruct(os, "KernelCommand")
        .field("tile", c.tile)
        .field("output", c.output)
        .field("inputs", c.inputs)
        .field("arguments", c.arguments)
        .field("specialization", c.specialization)
        .field("metadata", c.metadata)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Phase& phase) {
    std::visit(
        support::Overloaded{
            [&](const Phase::Compute& p) {
                DebugStruct(os, "Compute").field("op", p.op).field("commands", p.commands).finish();
            },
            [&](const Phase::Exchange& p) {
                DebugStruct(os, "Exchange").field("transfers", p.transfers).finish();
            },
        },
        phase.value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const AllocationKind& kind) {
    if (auto phase = kind.staging_phase()) {
        return DebugStruct(os, "ExchangeStaging").field("phase", *phase).finish();
    }
    return os << "Home";
}

std::ostream& operator<<(std::ostream& os, const Allocation& a) {
    return DebugStruct(os, "Allocation")
        .field("tensor", a.tensor)
        .field("tile", a.tile)
        .field("address", a.address)
        .field("size", a.size)
        .field("live_from", a.live_from)
        .field("live_until", a.live_until)
        .field("kind", a.kind)
        .finish();
}

std::ostream& operator<<(std::ostream& os, const Schedule& s) {
    return DebugStruct(os, "Schedule")
        .field("layouts", s.layouts)
        .field("phases", s.phases)
        .field("allocations", s.allocations)
        .field("tile_count", s.tile_count)
        .field("peak_sram", s.peak_sram)
        .finish();
}

}  // namespace vexa

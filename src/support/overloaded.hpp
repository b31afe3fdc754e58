#pragma once

namespace vexa::support {

// Builds one visitor from several lambdas: std::visit(Overloaded{[](A) {}, [](B) {}}, v).
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace vexa::support

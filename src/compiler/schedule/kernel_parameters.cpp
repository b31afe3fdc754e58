/*
 * Resolves each parameter a kernel entry declares into a number. The value comes from the
 * specialization's shape, from the command's 32-bit arguments or from its text metadata, and is
 * stored at the parameter's position in the list. The first parameter that cannot be resolved
 * stops the loop and yields an error instead of a partial result.
 */
#include "vexa/schedule/kernel_parameters.hpp"

#include <charconv>
#include <optional>

#include "support/debug.hpp"

namespace vexa {
namespace {

using support::cat;

// Parses the whole text as an unsigned decimal: "128" gives 128, while "12a", a sign, spaces or a
// value past 64 bits give empty, because from_chars must succeed and consume every character.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<KernelParameters, std::string> kernel_parameters(
    const KernelSpec& entry, const SpecializationKey& specialization,
    std::span<const std::uint32_t> arguments, const KernelMetadata& metadata) {
    KernelParameters parameters;
    const std::span<const KernelParameter> list = entry.parameter_list();
    for (std::size_t index = 0; index < list.size(); ++index) {
        const KernelParameter& parameter = list[index];
        std::optional<std::uint64_t> value;
        std::string where;
        switch (parameter.source) {
            case ParameterSource::Shape:
                where = cat("shape[", std::uint32_t{parameter.index}, "]");
                if (parameter.index < specialization.shape.size()) {
                    value = specialization.shape[parameter.index];
                }
                break;
            case ParameterSource::Argument:
                where = cat("argument ", std::uint32_t{parameter.index});
                if (parameter.index < arguments.size()) {
                    value = arguments[parameter.index];
                }
                break;
            case ParameterSource::Metadata: {
                where = cat("metadata \"", parameter.key, "\"");
                // A key that is present but not decimal text ends in the same error as a missing
                // key.
                const auto found = metadata.find(parameter.key);
                if (found != metadata.end()) {
                    value = decimal((*found).second);
                }
                break;
            }
        }
        if (!value) {
            // For example, shape parameter "rows" at index 3 with a two-entry shape yields "has no
            // shape[3] (rows)".
            return std::unexpected(cat("has no ", where, " (", parameter.name, ")"));
        }
        parameters.values[index] = *value;
    }
    return parameters;
}

}  // namespace vexa

// The import driver: reads the model, fixes the input's shape, recognises the layers from the
// output back to the input, refuses whatever lies outside them, and assembles the configuration
// and the weights.
#include "vexa/onnx/import.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <set>

#include "encoder_patterns.hpp"
#include "import_model.hpp"
#include "support/errors.hpp"
#include "value_table.hpp"

namespace vexa::onnx {
namespace {

// Lists of nodes in refusals name this many and count the rest.
constexpr std::size_t LISTED_NODES = 12;

// Joins up to twelve nodes as "name (op)". With 15 nodes it names the first 12 and ends with " and
// 3 more".
std::string node_list(const Model& model, const std::vector<std::size_t>& nodes) {
    std::string text;
    for (std::size_t i = 0; i < nodes.size() && i < LISTED_NODES; ++i) {
        const Node& node = model.nodes[nodes[i]];
        text += (i == 0 ? "" : ", ") + node.name + " (" + node.op + ")";
    }
    if (nodes.size() > LISTED_NODES) {
        text += " and " + std::to_string(nodes.size() - LISTED_NODES) + " more";
    }
    return text;
}

// The nodes, in graph order, that make `value` from the graph's inputs, stopping at `stop`
// values; constant arithmetic is left out.
std::vector<std::size_t> ancestors(const ValueTable& table, const std::string& value,
                                   const std::set<std::string>& stop) {
    // Found indices are kept in a std::set, so the returned list is sorted by node index and each
    // node appears once, however many paths reach it.
    std::set<std::size_t> found;
    std::vector<std::string> pending{value};
    std::set<std::string> seen;
    while (!pending.empty()) {
        const std::string at = pending.back();
        pending.pop_back();
        // Stop values are not expanded and each value is visited once. Constants are skipped, so
        // arithmetic folded into constants never appears in the list.
        if (stop.contains(at) || !seen.insert(at).second || table.is_constant(at)) {
            continue;
        }
        const std::optional<std::size_t> producer = table.producer(at);
        // Graph inputs have no producer and end the walk on that path.
        if (!producer) {
            continue;
        }
        found.insert(*producer);
        for (const std::string& input : table.model().nodes[*producer].inputs) {
            // An empty input name marks an omitted optional input and has no producer to follow.
            if (!input.empty()) {
                pending.push_back(input);
            }
        }
    }
    return {found.begin(), found.end()};
}

// The input's shape with the dynamic batch and sequence filled from the options.
Result<Shape> input_shape(const ValueDeclaration& input, const ImportOptions& options) {
    if (!input.shape) {
        return graph_error("input " + printable(input.name) + " has no declared shape");
    }
    const std::vector<Dimension>& dims = *input.shape;
    // Only the first two dimensions can be filled from the options. Any dimension beyond them must
    // be fixed in the model.
    const std::optional<std::uint16_t> given[2] = {options.batch, options.sequence};
    const char* names[2] = {"batch", "sequence"};
    Shape shape;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        // A pointer rather than a copy of the optional, which g++ 12 at -O3 takes for unset.
        const std::uint16_t* option = i < 2 && given[i] ? &*given[i] : nullptr;
        // A declared size below 1 is refused even if the options would give a size for it.
        if (dims[i].value && *dims[i].value < 1) {
            return graph_error("input " + printable(input.name) + ": dimension " +
                               std::to_string(i) + " is " + std::to_string(*dims[i].value));
        }
        if (dims[i].value) {
            // A fixed dimension wins, but asking for a different value is an error rather than
            // being ignored. For example, the model fixes the sequence at 128 and 256 was asked
            // for.
            if (option && *option != *dims[i].value) {
                return graph_error("input " + printable(input.name) + ": the model fixes the " +
                                   names[i] + " at " + std::to_string(*dims[i].value) + "; " +
                                   std::to_string(*option) + " was asked for");
            }
            shape.push_back(*dims[i].value);
            continue;
        }
        // A dynamic dimension with no option fails, and for index 2 and beyond there can never be
        // one. With dims (batch, 128, 768) and batch 8, the shape becomes (8, 128, 768).
        if (!option) {
            const std::string what =
                i < 2 ? std::string("the ") + names[i] : "dimension " + std::to_string(i);
            return graph_error("input " + printable(input.name) + ": " + what + " is dynamic (\"" +
                               printable(dims[i].parameter) + "\"); give it in the options");
        }
        shape.push_back(*option);
    }
    return shape;
}

Result<void> check_interface(const Model& model) {
    // Exactly one output is needed because recognition walks back from it. The first input is
    // taken as the hidden states.
    if (model.outputs.size() != 1) {
        return graph_error("the model has " + std::to_string(model.outputs.size()) +
                           " outputs; an encoder stack has one, the last layer's hidden states");
    }
    if (model.inputs.empty()) {
        return graph_error("the model has no input");
    }
    return {};
}

// Inputs besides the first are host work (an attention mask and the like).
Result<void> refuse_extra_inputs(const ValueTable& table) {
    const Model& model = table.model();
    if (model.inputs.size() == 1) {
        return {};
    }
    std::string names;
    // Readers are kept in a set, so a node reading several extra inputs is listed once, in index
    // order.
    std::set<std::size_t> readers;
    for (std::size_t i = 1; i < model.inputs.size(); ++i) {
        names += (i == 1 ? "" : ", ") + printable(model.inputs[i].name);
        for (const std::size_t reader : table.consumers(model.inputs[i].name)) {
            readers.insert(reader);
        }
    }
    // This is always an error when extra inputs exist. The listed nodes are only the direct
    // readers of those inputs.
    return graph_error("the model has inputs besides its hidden states (" +
                       printable(model.inputs[0].name) + "): " + names +
                       "; an encoder stack takes only the hidden states, so an " +
                       "attention mask and what it feeds run on the host: " +
                       node_list(model, {readers.begin(), readers.end()}));
}

// Walks back from the output over nodes that are not a layer's end.
Result<void> refuse_trailing_nodes(PatternContext& context, const std::string& output) {
    // Always returns an error; the walk only chooses the message. match_layers calls it when the
    // output itself is not a layer's end.
    const ValueTable& table = context.table();
    std::set<std::string> ends;
    std::vector<std::string> pending{output};
    std::set<std::string> seen;
    while (!pending.empty()) {
        const std::string at = pending.back();
        pending.pop_back();
        if (!seen.insert(at).second || table.is_constant(at)) {
            continue;
        }
        // A layer's end stops the walk on that path, so the ends found are the last layers reached
        // before the trailing nodes.
        if (ends_layer(context, at)) {
            ends.insert(at);
            continue;
        }
        if (const std::optional<std::size_t> producer = table.producer(at)) {
            for (const std::string& input : table.model().nodes[*producer].inputs) {
                if (!input.empty()) {
                    pending.push_back(input);
                }
            }
        }
    }
    const Node* last = context.producer(output);
    if (ends.empty()) {
        return graph_error(
            "no post-norm encoder layer found: the output " + printable(output) + " is made by " +
            (last ? "node " + last->name + " (" + last->op + ")" : std::string("no node")) +
            ", and no layer norm of a residual Add with a projection leads to it");
    }
    // The trailing nodes are those between the layer ends and the output. Passing the ends as stop
    // values leaves the layers themselves out.
    return graph_error(
        "the model computes its output after the last encoder layer, in nodes "
        "that run on the host: " +
        node_list(table.model(), ancestors(table, output, ends)));
}

Result<void> refuse_unclaimed(const PatternContext& context) {
    const ValueTable& table = context.table();
    std::vector<std::size_t> unclaimed;
    for (std::size_t i = 0; i < table.model().nodes.size(); ++i) {
        const Node& node = table.model().nodes[i];
        // A node counts as folded when every output is empty or constant. A node with no outputs
        // also counts as folded, since all_of holds on an empty range.
        const bool folded = std::ranges::all_of(node.outputs, [&](const std::string& output) {
            return output.empty() || table.is_constant(output);
        });
        if (!context.claimed(i) && !folded) {
            unclaimed.push_back(i);
        }
    }
    if (unclaimed.empty()) {
        return {};
    }
    return graph_error("nodes outside the recognised encoder layers: " +
                       node_list(table.model(), unclaimed));
}

// Copies the values and lets go of them: the last holder of an initializer frees it here.
FloatArray array_of(Matrix&& matrix) {
    // The shape is {rows, columns}, the (inputs x outputs) layout that parameter() in
    // encoder_parameters reads back as a weight.
    FloatArray array{{matrix.rows, matrix.columns}, *matrix.values};
    matrix.values.reset();
    return array;
}
FloatArray array_of(std::vector<float>&& row) {
    // The row is moved, not copied. Its one-dimensional shape is what parameter() reads back as a
    // single row.
    const std::uint64_t size = row.size();
    return {{size}, std::move(row)};
}

struct Widths {
    std::uint64_t hidden = 0;
    std::uint64_t heads = 0;
    std::uint64_t feed_forward = 0;
    float epsilon = 0;
};

// Reads the widths from the layer itself, then checks them against its other parts. The model
// width comes from the attention output projection's rows, the feed-forward width from the
// up-projection's columns, and epsilon from the first norm.
Result<Widths> widths_of(const LayerMatch& layer, std::size_t index) {
    const std::string where = "layer " + std::to_string(index) + ": ";
    const Widths widths{layer.attention_output.weight.rows, layer.attention.heads,
                        layer.feed_forward_up.weight.columns, layer.attention_norm.epsilon};
    auto mismatch = [&](const std::string& what, std::uint64_t found, std::uint64_t expected) {
        return graph_error(where + what + " is " + std::to_string(found) + ", expected " +
                           std::to_string(expected) + " (the model width)");
    };
    if (layer.attention_output.weight.columns != widths.hidden) {
        return mismatch("the attention output projection's width",
                        layer.attention_output.weight.columns, widths.hidden);
    }
    if (layer.feed_forward_up.weight.rows != widths.hidden) {
        return mismatch("the feed-forward up-projection's input width",
                        layer.feed_forward_up.weight.rows, widths.hidden);
    }
    // With hidden 768 and an up-projection of 768 x 3072, the down-projection must be 3072 x 768.
    if (layer.feed_forward_down.weight.rows != widths.feed_forward ||
        layer.feed_forward_down.weight.columns != widths.hidden) {
        return graph_error(where + "the feed-forward down-projection is " +
                           std::to_string(layer.feed_forward_down.weight.rows) + " x " +
                           std::to_string(layer.feed_forward_down.weight.columns) + ", expected " +
                           std::to_string(widths.feed_forward) + " x " +
                           std::to_string(widths.hidden));
    }
    // Epsilons are compared exactly as floats, since one epsilon goes into the configuration for
    // both norms.
    if (layer.output_norm.epsilon != widths.epsilon) {
        return graph_error(where + "the two layer norms have different epsilons");
    }
    return widths;
}

// Every layer must match layer 0, since the configuration holds one set of sizes for the whole
// stack.
Result<void> check_same_widths(const Widths& first, const Widths& layer, std::size_t index) {
    const std::string where = "layer " + std::to_string(index) + ": ";
    auto differs = [&](const std::string& what, std::uint64_t found, std::uint64_t expected) {
        return graph_error(where + what + " " + std::to_string(found) + " differs from layer 0's " +
                           std::to_string(expected) + "; every layer of the stack has the same " +
                           "sizes");
    };
    if (layer.hidden != first.hidden) {
        return differs("model width", layer.hidden, first.hidden);
    }
    if (layer.heads != first.heads) {
        return differs("head count", layer.heads, first.heads);
    }
    if (layer.feed_forward != first.feed_forward) {
        return differs("feed-forward width", layer.feed_forward, first.feed_forward);
    }
    if (layer.epsilon != first.epsilon) {
        return graph_error(where + "layer norm epsilon differs from layer 0's");
    }
    return {};
}

Result<std::uint16_t> config_field(const std::string& what, std::uint64_t value) {
    // The configuration fields are 16-bit, so 0 and anything past 65535 fail. A sequence of 70000
    // is refused here rather than truncated.
    if (value == 0 || value > std::numeric_limits<std::uint16_t>::max()) {
        return graph_error("the model's " + what + " " + std::to_string(value) +
                           " is outside 1 to 65535");
    }
    return static_cast<std::uint16_t>(value);
}

// What the recognition found: the layers, the input's shape and the graph's names for its input
// and output.
struct Recognised {
    std::deque<LayerMatch> layers;
    Shape input;
    std::string input_name;
    std::string output_name;
};

// Moves the layers' parameters into the result.
Result<ImportedEncoder> assemble(Recognised recognised) {
    std::deque<LayerMatch>& layers = recognised.layers;
    const Shape& input = recognised.input;
    ImportedEncoder imported;
    imported.input_name = std::move(recognised.input_name);
    imported.output_name = std::move(recognised.output_name);
    VEXA_TRY_ASSIGN(const Widths first, widths_of(layers.front(), 0));
    // The loop starts at 0, so layer 0 is compared with itself, which always passes. widths_of
    // still checks each layer's own parts.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        VEXA_TRY_ASSIGN(const Widths widths, widths_of(layers[i], i));
        VEXA_TRY(check_same_widths(first, widths, i));
        if (layers[i].gelu.form != layers.front().gelu.form) {
            return graph_error("layer " + std::to_string(i) + ": GeLU form differs from layer 0's");
        }
    }
    // The input must be rank 3 with its last dimension equal to the model width, e.g. (8, 128,
    // 768) for hidden 768.
    if (input.size() != 3 || static_cast<std::uint64_t>(input[2]) != first.hidden) {
        return graph_error("the hidden states are " + shape_text(input) +
                           "; expected (batch, sequence, " + std::to_string(first.hidden) + ")");
    }
    model::TransformerEncoderConfig& config = imported.config;
    VEXA_TRY_ASSIGN(config.layers, config_field("layer count", layers.size()));
    VEXA_TRY_ASSIGN(config.hidden, config_field("model width", first.hidden));
    VEXA_TRY_ASSIGN(config.heads, config_field("head count", first.heads));
    VEXA_TRY_ASSIGN(config.feed_forward, config_field("feed-forward width", first.feed_forward));
    VEXA_TRY_ASSIGN(config.batch, config_field("batch", static_cast<std::uint64_t>(input[0])));
    VEXA_TRY_ASSIGN(config.sequence,
                    config_field("sequence", static_cast<std::uint64_t>(input[1])));
    // Epsilon is stored as the float's bit pattern, so the exact value survives in the integer
    // field.
    config.epsilon_bits = std::bit_cast<std::uint32_t>(first.epsilon);
    // Every layer's form was checked equal to layer 0's above, so the first layer's form stands
    // for all.
    imported.gelu = layers.front().gelu.form;
    config.gelu = imported.gelu;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        LayerMatch& layer = layers[i];
        auto& weights = imported.weights;
        // Keys are built with weight_name, so they are exactly the names for_each_parameter in
        // encoder_parameters looks up. The fused qkv weight is split there into query, key and
        // value.
        weights[weight_name(i, "qkv.weight")] = array_of(std::move(layer.attention.qkv_weight));
        weights[weight_name(i, "qkv.bias")] = array_of(std::move(layer.attention.qkv_bias));
        weights[weight_name(i, "attention_output.weight")] =
            array_of(std::move(layer.attention_output.weight));
        weights[weight_name(i, "attention_output.bias")] =
            array_of(std::move(layer.attention_output.bias));
        weights[weight_name(i, "attention_norm.scale")] =
            array_of(std::move(layer.attention_norm.scale));
        weights[weight_name(i, "attention_norm.shift")] =
            array_of(std::move(layer.attention_norm.shift));
        weights[weight_name(i, "feed_forward_up.weight")] =
            array_of(std::move(layer.feed_forward_up.weight));
        weights[weight_name(i, "feed_forward_up.bias")] =
            array_of(std::move(layer.feed_forward_up.bias));
        weights[weight_name(i, "feed_forward_down.weight")] =
            array_of(std::move(layer.feed_forward_down.weight));
        weights[weight_name(i, "feed_forward_down.bias")] =
            array_of(std::move(layer.feed_forward_down.bias));
        weights[weight_name(i, "output_norm.scale")] = array_of(std::move(layer.output_norm.scale));
        weights[weight_name(i, "output_norm.shift")] = array_of(std::move(layer.output_norm.shift));
    }
    return imported;
}

// The layers from the output back to the hidden states, first layer first.
Result<std::deque<LayerMatch>> match_layers(PatternContext& context) {
    const Model& model = context.table().model();
    const std::string& hidden_states = model.inputs[0].name;
    const std::string& output = model.outputs[0].name;
    // The walk starts past any layout steps after the last layer.
    std::string at = context.skip_layout(output);
    // refuse_trailing_nodes always fails, so this returns its error whenever the output is not a
    // layer's end.
    if (!ends_layer(context, at)) {
        VEXA_TRY(refuse_trailing_nodes(context, output));
    }
    std::deque<LayerMatch> layers;
    // Each layer claims nodes of its own, so there are at most as many layers as nodes.
    while (layers.size() <= model.nodes.size()) {
        VEXA_TRY_ASSIGN(LayerMatch layer, match_layer(context, at));
        // The next value back is the layer's input after layout steps. To go on, it must be either
        // the hidden states or the end of an earlier layer.
        at = context.skip_layout(layer.input);
        // Layers are pushed to the front because they are found last to first.
        layers.push_front(std::move(layer));
        if (at == hidden_states) {
            return layers;
        }
        // Anything between the hidden states and the first layer that is not itself a layer is
        // refused. ancestors with no stop values lists everything back to the graph's inputs.
        if (!ends_layer(context, at)) {
            return graph_error(
                "the model computes the first encoder layer's input in nodes that "
                "run on the host: " +
                node_list(model, ancestors(context.table(), at, {})));
        }
    }
    VEXA_ASSERT(false, "every layer claims at least one node");
    return layers;
}

// The table ends here; the layers hold what they use of the model's parameters.
Result<Recognised> recognise(const Model& model, const ImportOptions& options) {
    // The order matters: the input shape must be known to build the value table, and matching
    // needs the table.
    VEXA_TRY(check_interface(model));
    const ValueDeclaration& hidden_states = model.inputs.front();
    VEXA_TRY_ASSIGN(const Shape shape, input_shape(hidden_states, options));
    VEXA_TRY_ASSIGN(const ValueTable table,
                    ValueTable::build(model, {{hidden_states.name, shape}}));
    VEXA_TRY(refuse_extra_inputs(table));
    PatternContext context(table);
    Result<std::deque<LayerMatch>> matched = match_layers(context);
    // Only a failed match is redirected to the first opaque node. A successful match goes on to
    // refuse_unclaimed.
    if (!matched && !table.opaque_nodes().empty()) {
        // The shapes stop at an op no pattern knows; what failed after it is a consequence.
        return context.refuse(model.nodes[table.opaque_nodes().front()],
                              "an op of a post-norm encoder layer");
    }
    VEXA_TRY_ASSIGN(std::deque<LayerMatch> layers, std::move(matched));
    // Runs only after every layer is matched, so all claims are in place before unclaimed nodes
    // are counted.
    VEXA_TRY(refuse_unclaimed(context));
    // The element type is checked after the structure, so a structural refusal is reported first.
    if (hidden_states.element_type != ONNX_FLOAT) {
        return graph_error("the hidden states " + printable(hidden_states.name) +
                           " are not float32 (element type " +
                           std::to_string(hidden_states.element_type) + ")");
    }
    return Recognised{std::move(layers), shape, hidden_states.name, model.outputs.front().name};
}

}  // namespace

// weight_name(2, "qkv.bias") gives "layer.2.qkv.bias". Both assemble and encoder_parameters build
// their keys with it.
std::string weight_name(std::size_t layer, std::string_view role) {
    return "layer." + std::to_string(layer) + "." + std::string(role);
}

// Prints the shape and the count of values, not the values themselves. A 768 x 3072 weight prints
// as "FloatArray { shape: [768, 3072], values: 2359296 }".
std::ostream& operator<<(std::ostream& os, const FloatArray& array) {
    os << "FloatArray { shape: [";
    for (std::size_t i = 0; i < array.shape.size(); ++i) {
        os << (i == 0 ? "" : ", ") << array.shape[i];
    }
    return os << "], values: " << array.values.size() << " }";
}

// Takes the same path as import_onnx, for a model the caller has already read and keeps.
Result<ImportedEncoder> import_model(const Model& model, const ImportOptions& options) {
    VEXA_TRY_ASSIGN(Recognised recognised, recognise(model, options));
    return assemble(std::move(recognised));
}

Result<ImportedEncoder> import_onnx(const std::filesystem::path& path,
                                    const ImportOptions& options) {
    // Declared outside the block so it outlives the model. The model is destroyed at the closing
    // brace, before assemble runs.
    Recognised recognised;
    {
        VEXA_TRY_ASSIGN(const Model model, read_model(path));
        VEXA_TRY_ASSIGN(recognised, recognise(model, options));
    }
    // Only the parameters the layers use are still held, once, while they are copied out.
    return assemble(std::move(recognised));
}

}  // namespace vexa::onnx

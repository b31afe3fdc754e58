/*
 * Reads an ONNX file through protobuf and turns it into the importer's own Model: opset, constant
 * tensors, declared inputs and outputs, and nodes with their attributes. read_model checks the
 * file size and opens the file. parse_model parses the protobuf and checks for an IR version,
 * opsets and a graph. decode_graph then decodes the parts in order: initializers first, so that
 * inputs naming one can be dropped. Each tensor is decoded into float or integer vectors held
 * behind a shared pointer. printable escapes names for the error messages built here and
 * elsewhere.
 */
#include "onnx_model.hpp"

#include <onnx/onnx_pb.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <string_view>
#include <system_error>

#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// Protobuf reads at most 2 GiB in one message.
constexpr std::uintmax_t LARGEST_MODEL_BYTES = std::numeric_limits<std::int32_t>::max();

// `index` counts elements, not bytes. The bytes are copied in native order, so the static_assert
// keeps hosts that are not little-endian from misreading the data.
template <typename T>
T little_endian_at(const std::string& bytes, std::size_t index) {
    static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");
    T value;
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof(T));
    return value;
}

// Element count of `shape`, or nothing when a dimension is negative or the count overflows.
std::optional<std::size_t> element_count(const std::vector<std::int64_t>& shape) {
    // An empty shape is a scalar with count 1. A zero dimension gives 0 and skips the overflow
    // test, which would otherwise divide by zero. For example, [2, 3, 4] gives 24.
    std::size_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0) {
            return std::nullopt;
        }
        const auto size = static_cast<std::uint64_t>(dimension);
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
            return std::nullopt;
        }
        count *= size;
    }
    return count;
}

// Copies `count` values of element size `width` from the raw bytes or the typed field.
template <typename Stored, typename Field, typename Out>
bool copy_values(const ::onnx::TensorProto& proto, const Field& field, std::size_t count,
                 std::vector<Out>& out) {
    // Raw bytes take precedence over the typed field. Either source must hold exactly `count`
    // values: 768 floats need 3072 raw bytes. A double narrows to float and a byte widens, through
    // the cast to Out.
    out.resize(count);
    if (proto.has_raw_data()) {
        const std::string& raw = proto.raw_data();
        if (raw.size() != count * sizeof(Stored)) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = static_cast<Out>(little_endian_at<Stored>(raw, i));
        }
        return true;
    }
    if (static_cast<std::size_t>(field.size()) != count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<Out>(field.Get(static_cast<int>(i)));
    }
    return true;
}

Result<ConstantTensor> decode_tensor(const ::onnx::TensorProto& proto, std::string_view what) {
    const std::string where = std::string(what) + " " + printable(proto.name());
    // The data would sit in another file, which this reader never opens.
    if (proto.data_location() == ::onnx::TensorProto_DataLocation_EXTERNAL) {
        return graph_error(where + ": data in external files is not supported");
    }
    auto tensor = std::make_shared<Tensor>();
    tensor->shape.assign(proto.dims().begin(), proto.dims().end());
    const std::optional<std::size_t> count = element_count(tensor->shape);
    if (!count) {
        return graph_error(where + ": invalid dimensions");
    }
    bool complete = false;
    switch (proto.data_type()) {
        case ::onnx::TensorProto_DataType_FLOAT:
            complete = copy_values<float>(proto, proto.float_data(), *count, tensor->floats);
            break;
        case ::onnx::TensorProto_DataType_DOUBLE:
            complete = copy_values<double>(proto, proto.double_data(), *count, tensor->floats);
            break;
        case ::onnx::TensorProto_DataType_INT64:
            tensor->is_float = false;
            complete = copy_values<std::int64_t>(proto, proto.int64_data(), *count, tensor->ints);
            break;
        case ::onnx::TensorProto_DataType_INT32:
            tensor->is_float = false;
            complete = copy_values<std::int32_t>(proto, proto.int32_data(), *count, tensor->ints);
            break;
        // ONNX stores the typed values of these one-byte types in int32_data. Their raw bytes are
        // read one byte per element.
        case ::onnx::TensorProto_DataType_BOOL:
        case ::onnx::TensorProto_DataType_UINT8:
            tensor->is_float = false;
            complete = copy_values<std::uint8_t>(proto, proto.int32_data(), *count, tensor->ints);
            break;
        case ::onnx::TensorProto_DataType_INT8:
            tensor->is_float = false;
            complete = copy_values<std::int8_t>(proto, proto.int32_data(), *count, tensor->ints);
            break;
        default:
            return graph_error(where + ": element type " + std::to_string(proto.data_type()) +
                               " is not supported");
    }
    // A mismatch between the data and the dimensions fails here, whatever the element type.
    if (!complete) {
        return graph_error(where + ": holds a different number of values than its dimensions " +
                           "give");
    }
    return ConstantTensor(std::move(tensor));
}

// Only the member that matches the attribute's type is filled; the others keep their defaults.
Result<Attribute> decode_attribute(const ::onnx::AttributeProto& proto, const std::string& node) {
    Attribute attribute;
    switch (proto.type()) {
        case ::onnx::AttributeProto_AttributeType_INT:
            attribute.integer = proto.i();
            break;
        case ::onnx::AttributeProto_AttributeType_FLOAT:
            attribute.real = proto.f();
            break;
        case ::onnx::AttributeProto_AttributeType_INTS:
            attribute.integers.assign(proto.ints().begin(), proto.ints().end());
            break;
        case ::onnx::AttributeProto_AttributeType_FLOATS:
            attribute.reals.assign(proto.floats().begin(), proto.floats().end());
            break;
        case ::onnx::AttributeProto_AttributeType_STRING:
            attribute.text = proto.s();
            break;
        case ::onnx::AttributeProto_AttributeType_TENSOR: {
            VEXA_TRY_ASSIGN(attribute.tensor, decode_tensor(proto.t(), "node " + node + " value"));
            break;
        }
        default:
            // Graph and sparse attributes belong to ops the importer refuses by name anyway.
            break;
    }
    return attribute;
}

// A dimension without a value keeps its dim_param, which is empty when the dimension is neither
// set nor named.
Result<std::vector<Dimension>> decode_shape(const ::onnx::TypeProto_Tensor& type) {
    std::vector<Dimension> shape;
    for (const ::onnx::TensorShapeProto_Dimension& dimension : type.shape().dim()) {
        if (dimension.has_dim_value()) {
            shape.push_back({.value = dimension.dim_value()});
        } else {
            shape.push_back({.parameter = dimension.dim_param()});
        }
    }
    return shape;
}

Result<ValueDeclaration> decode_value(const ::onnx::ValueInfoProto& proto) {
    ValueDeclaration value{.name = proto.name()};
    // Sequence, map and other non-tensor values are refused outright.
    if (!proto.type().has_tensor_type()) {
        return graph_error("graph value " + printable(proto.name()) + " is not a tensor");
    }
    const ::onnx::TypeProto_Tensor& type = proto.type().tensor_type();
    value.element_type = type.elem_type();
    if (type.has_shape()) {
        VEXA_TRY_ASSIGN(value.shape, decode_shape(type));
    }
    return value;
}

// Every entry must be the default domain, written as empty or "ai.onnx". If several entries are
// listed, the version of the last one is kept. It must then lie within FIRST_OPSET to LAST_OPSET.
Result<std::int64_t> default_opset(const ::onnx::ModelProto& proto, const std::string& source) {
    std::optional<std::int64_t> opset;
    for (const ::onnx::OperatorSetIdProto& set : proto.opset_import()) {
        if (!set.domain().empty() && set.domain() != "ai.onnx") {
            return graph_error(source + ": uses the operator domain \"" + printable(set.domain()) +
                               "\"; only the default domain is supported");
        }
        opset = set.version();
    }
    if (!opset) {
        return graph_error(source + ": names no opset of the default domain");
    }
    if (*opset < FIRST_OPSET || *opset > LAST_OPSET) {
        return graph_error(source + ": opset " + std::to_string(*opset) +
                           " of the default domain is not supported; opsets " +
                           std::to_string(FIRST_OPSET) + " to " + std::to_string(LAST_OPSET) +
                           " are");
    }
    return *opset;
}

Result<Node> decode_node(const ::onnx::NodeProto& proto) {
    // Names and op types are only shown, and shown safely; ASCII ones are unchanged.
    Node node{.name = printable(proto.name()),
              .op = printable(proto.op_type()),
              .domain = proto.domain()};
    // An unnamed node is named after its first output, or after its op type when it has no
    // outputs.
    if (node.name.empty()) {
        node.name = printable(proto.output_size() > 0 ? proto.output(0) : proto.op_type());
    }
    node.inputs.assign(proto.input().begin(), proto.input().end());
    node.outputs.assign(proto.output().begin(), proto.output().end());
    for (const ::onnx::AttributeProto& attribute : proto.attribute()) {
        // Attributes are keyed by name, so a repeated name keeps the last decoded value.
        VEXA_TRY_ASSIGN(node.attributes[attribute.name()], decode_attribute(attribute, node.name));
    }
    return node;
}

Result<Model> decode_graph(::onnx::ModelProto& proto, const std::string& source) {
    Model model;
    VEXA_TRY_ASSIGN(model.opset, default_opset(proto, source));
    ::onnx::GraphProto& graph = *proto.mutable_graph();
    for (::onnx::TensorProto& initializer : *graph.mutable_initializer()) {
        VEXA_TRY_ASSIGN(model.initializers[initializer.name()],
                        decode_tensor(initializer, "initializer"));
        // The decoded copy is the one kept: a large model's weights are held once. Clearing would
        // keep the string's capacity; swapping with an empty one frees it.
        std::string().swap(*initializer.mutable_raw_data());
    }
    for (const ::onnx::ValueInfoProto& input : graph.input()) {
        // A graph input that is also an initializer is a constant, not something fed at run time,
        // so it is skipped.
        if (model.initializers.contains(input.name())) {
            continue;
        }
        VEXA_TRY_ASSIGN(ValueDeclaration value, decode_value(input));
        model.inputs.push_back(std::move(value));
    }
    for (const ::onnx::ValueInfoProto& output : graph.output()) {
        VEXA_TRY_ASSIGN(ValueDeclaration value, decode_value(output));
        model.outputs.push_back(std::move(value));
    }
    for (const ::onnx::NodeProto& node : graph.node()) {
        VEXA_TRY_ASSIGN(Node decoded, decode_node(node));
        model.nodes.push_back(std::move(decoded));
    }
    return model;
}

// Parses straight from the file, so that the weights are held once as protobuf fields and once
// decoded, never also as the file's bytes.
Result<Model> parse_model(std::istream& file, const std::string& source) {
    ::onnx::ModelProto proto;
    // A file that is cut short fails here, and so may bytes that are not protobuf at all.
    if (!proto.ParseFromIstream(&file)) {
        return graph_error(source + ": is not an ONNX model, or is cut short (it does not parse)");
    }
    // Text and other stray bytes can parse as unknown fields; a model names its IR version, its
    // opsets and a graph.
    if (proto.ir_version() <= 0 || proto.opset_import_size() == 0 || !proto.has_graph()) {
        return graph_error(source + ": is not an ONNX model (no IR version, opsets or graph)");
    }
    return decode_graph(proto, source);
}

}  // namespace

// Keeps printable ASCII as is and writes every other byte as \x and two lowercase hex digits: a
// newline becomes \x0a. Backslash is escaped too (\x5c), so an escape in the output always stands
// for a single byte.
std::string printable(std::string_view text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += c;
            continue;
        }
        out += "\\x";
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0xf];
    }
    return out;
}

// Returns nothing when the key is absent. Otherwise it returns the attribute's integer member,
// whichever type the attribute was decoded as.
std::optional<std::int64_t> Node::integer(const std::string& key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? std::nullopt : found->second.integer;
}

std::optional<float> Node::real(const std::string& key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? std::nullopt : found->second.real;
}

// The pointer points into this node's attribute map.
const std::vector<std::int64_t>* Node::integers(const std::string& key) const {
    const auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second.integers;
}

Result<Model> read_model(const std::filesystem::path& path) {
    const std::string source = path.string();
    std::error_code error;
    // The size is taken before opening, so an oversized file is refused without being parsed.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return graph_error(source + ": cannot read: " + error.message());
    }
    // At exactly 2147483647 bytes the file is still read; one byte more is refused.
    if (size > LARGEST_MODEL_BYTES) {
        return graph_error(source + ": " + std::to_string(size) +
                           " bytes; models larger than 2 GiB keep their weights in external "
                           "files, which are not supported");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return graph_error(source + ": cannot open for reading");
    }
    return parse_model(file, source);
}

}  // namespace vexa::onnx

// GeLU between the feed-forward projections. Exporters write it as a handful of elementwise nodes
// (x/sqrt(2), Erf, +1, *x, *0.5; or the tanh approximation's cube and scale) in orders that vary,
// so the nodes are gathered back to the up-projection's output and the function they compute is
// evaluated on sample points against both forms.
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "encoder_patterns.hpp"
#include "support/errors.hpp"

namespace vexa::onnx {
namespace {

// These are the ops the gatherer walks through, and evaluate handles exactly these eight. Pow
// covers the tanh form's cube, and any op outside the set makes the gatherer refuse the node.
const std::set<std::string, std::less<>> ELEMENTWISE_OPS = {"Mul", "Div",  "Add", "Sub",
                                                            "Erf", "Tanh", "Pow", "Sqrt"};
// Every refusal message from this pattern ends with this text, with a detail appended where the
// refusal is more specific.
const std::string EXPECTED =
    "GeLU (the erf form or the tanh approximation) between the "
    "feed-forward projections";
// Where the two forms differ by far more than float rounding.
constexpr double SAMPLE_TOLERANCE = 1e-5;

// Reference for the erf form. At x = 1 it gives 0.5 * (1 + erf(0.7071)) = 0.5 * 1.6827 ≈ 0.8413.
double erf_gelu(double x) {
    return 0.5 * x * (1.0 + std::erf(x / std::numbers::sqrt2));
}
// Reference for the tanh approximation with its 0.044715 cubic term. It is sampled against the
// graph only when the graph has a Tanh node.
double tanh_gelu(double x) {
    const double k = std::sqrt(2.0 / std::numbers::pi);
    return 0.5 * x * (1.0 + std::tanh(k * (x + 0.044715 * x * x * x)));
}

// Holds what the gatherer collects: the one projection output the nodes read, and two flags that
// decide which reference form is worth sampling.
struct Subgraph {
    std::string input;
    // Node indices in an order where each comes after the nodes it reads.
    std::vector<std::size_t> nodes;
    bool has_erf = false;
    bool has_tanh = false;
};

// Walks the inputs of `value` depth first and stops at constants and at a projection's output.
// Each node is appended after its inputs, so the list can be evaluated in order.
class Gatherer {
  public:
    explicit Gatherer(PatternContext& context) : context_(context) {}

    Result<void> gather(const std::string& value) {
        // A value read twice, such as x feeding both the Div and the final Mul of the erf form, is
        // gathered once. Constants are not nodes of the subgraph.
        if (seen_.contains(value) || context_.constant(value)) {
            return {};
        }
        seen_.insert(value);
        const Node* node = context_.producer(value);
        if (!node) {
            return graph_error("value " + printable(value) +
                               " reaches the GeLU from outside the layer");
        }
        // The trial projection match may change the context. Restoring it means the projection is
        // only recognised here as the GeLU's input, not taken into the GeLU.
        const std::set<std::size_t> saved = context_.save();
        VEXA_TRY_ASSIGN(const std::optional<Projection> projection,
                        match_projection(context_, value));
        context_.restore(saved);
        if (projection) {
            // Both branches of the activation must read the same projection output. A second,
            // different projection means the nodes do not form one activation.
            if (!subgraph.input.empty() && subgraph.input != value) {
                return context_.refuse(*node, EXPECTED + " reading one projection");
            }
            subgraph.input = value;
            return {};
        }
        if (!ELEMENTWISE_OPS.contains(node->op)) {
            return context_.refuse(*node, EXPECTED);
        }
        const bool unary = node->op == "Erf" || node->op == "Tanh" || node->op == "Sqrt";
        // Unary ops take one input and binary ops two. Any other count could not be evaluated by
        // run.
        if (node->inputs.size() != (unary ? 1u : 2u)) {
            return context_.refuse(*node, EXPECTED + " of elementwise nodes with their inputs");
        }
        for (const std::string& input : node->inputs) {
            // run feeds constants in as single numbers, so a constant with more than one element
            // is refused.
            if (context_.constant(input) && !context_.scalar(input)) {
                return context_.refuse(*node, EXPECTED + " with scalar constants");
            }
            VEXA_TRY(gather(input));
        }
        subgraph.has_erf = subgraph.has_erf || node->op == "Erf";
        subgraph.has_tanh = subgraph.has_tanh || node->op == "Tanh";
        // The node is pushed after its inputs were gathered, which keeps producers ahead of their
        // readers in the list.
        subgraph.nodes.push_back(*context_.producer_index(value));
        return {};
    }

    Subgraph subgraph;

  private:
    PatternContext& context_;
    std::set<std::string> seen_;
};

// Applies one gathered op to its inputs in order. `in` holds one value for Erf, Tanh and Sqrt and
// two for the rest, as the gatherer checked.
double evaluate(const std::string& op, const std::vector<double>& in) {
    if (op == "Mul") {
        return in[0] * in[1];
    }
    if (op == "Div") {
        return in[0] / in[1];
    }
    if (op == "Add") {
        return in[0] + in[1];
    }
    if (op == "Sub") {
        return in[0] - in[1];
    }
    if (op == "Pow") {
        return std::pow(in[0], in[1]);
    }
    if (op == "Erf") {
        return std::erf(in[0]);
    }
    if (op == "Tanh") {
        return std::tanh(in[0]);
    }
    VEXA_ASSERT(op == "Sqrt", "the gatherer admits only these ops");
    return std::sqrt(in[0]);
}

// The subgraph's value at `output` for the input value x.
double run(const PatternContext& context, const Subgraph& subgraph, const std::string& output,
           double x) {
    // Seeded with the projection output. Every other non-scalar input is an earlier node's output,
    // already present because the nodes are in dependency order.
    std::map<std::string, double> values{{subgraph.input, x}};
    for (const std::size_t index : subgraph.nodes) {
        const Node& node = context.table().model().nodes[index];
        std::vector<double> in;
        for (const std::string& input : node.inputs) {
            const std::optional<float> scalar = context.scalar(input);
            in.push_back(scalar ? static_cast<double>(*scalar) : values.at(input));
        }
        values[node.outputs[0]] = evaluate(node.op, in);
    }
    return values.at(output);
}

bool computes(const PatternContext& context, const Subgraph& subgraph, const std::string& output,
              double (*form)(double)) {
    // Samples 81 points from -5 to 5. The step 0.125 is exact in binary, so the loop lands on 5.0
    // exactly. A single point off by more than the tolerance fails the form.
    for (double x = -5.0; x <= 5.0; x += 0.125) {
        if (std::abs(run(context, subgraph, output, x) - form(x)) > SAMPLE_TOLERANCE) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<GeluMatch> match_gelu(PatternContext& context, const std::string& value) {
    const Node* last = context.producer(value);
    if (!last) {
        return graph_error("value " + printable(value) + ": expected " + EXPECTED +
                           ", found a graph input");
    }
    Gatherer gatherer(context);
    VEXA_TRY(gatherer.gather(value));
    const Subgraph& subgraph = gatherer.subgraph;
    // An empty input means no projection was reached. No nodes means `value` is itself the
    // projection's output, with no activation at all.
    if (subgraph.input.empty() || subgraph.nodes.empty()) {
        return context.refuse(*last, EXPECTED);
    }
    // The erf form is tried first. The tanh form is sampled only when the erf form is absent or
    // failed, and only if a Tanh node exists.
    const bool erf = subgraph.has_erf && computes(context, subgraph, value, erf_gelu);
    const bool tanh = !erf && subgraph.has_tanh && computes(context, subgraph, value, tanh_gelu);
    if (!erf && !tanh) {
        // The count leaves out `last`: for the five-node erf form (Div, Erf, Add, Mul, Mul) it
        // reads 4.
        return graph_error("node " + last->name + " and the " +
                           std::to_string(subgraph.nodes.size() - 1) +
                           " elementwise nodes before it compute neither GeLU form (erf or tanh "
                           "approximation) between the feed-forward projections");
    }
    // Nodes are claimed only after the function is confirmed, so a failed match leaves none of
    // them claimed.
    for (const std::size_t index : subgraph.nodes) {
        context.claim(context.table().model().nodes[index]);
    }
    return GeluMatch{subgraph.input, erf ? GeluForm::Erf : GeluForm::Tanh};
}

}  // namespace vexa::onnx

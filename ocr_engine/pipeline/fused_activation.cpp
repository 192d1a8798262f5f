// The fused activation kernel and the in-memory graph rewrite; see fused_activation.h.
#include "ocr_engine/pipeline/fused_activation.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <mutex>
#include <set>
#include <vector>

#include <immintrin.h>

// The steps must stay separate roundings, as the nodes they replace compute them.
#pragma GCC optimize("fp-contract=off")

namespace tessmark::ocr_engine {

namespace {

// ---- protobuf wire format, just what a model graph needs ----

struct Reader {
  // Cursor into bytes owned by the caller. The views that field() hands out point into the same
  // buffer, so it must outlive everything parsed from it.
  const char* p;
  const char* end;
  // Stays false after the first malformed read. done() then reports true, which ends the parsing
  // loops, so a loop's caller has to tell failure from a normal end.
  bool ok = true;

  bool done() const { return !ok || p >= end; }
  // Seven payload bits per byte, lowest group first, with the top bit meaning that more follow:
  // bytes AC 02 give 44 + (2 << 7) = 300. Input that ends early, or a tenth byte that still has
  // the top bit set, fails the reader.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p >= end) break;
      const auto b = static_cast<std::uint8_t>(*p++);
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // One field: its number, wire type and payload (for varints the value, else the bytes).
  bool field(std::uint32_t& number, std::uint32_t& type, std::string_view& bytes, std::uint64_t& value) {
    // Kept so that a field that is not length-delimited can return its whole encoding, key
    // included.
    const char* start = p;
    const std::uint64_t key = varint();
    if (!ok) return false;
    number = static_cast<std::uint32_t>(key >> 3);
    type = static_cast<std::uint32_t>(key & 7);
    value = 0;
    switch (type) {
      case 0: value = varint(); break;
      // Eight-byte fixed values are stepped over; value stays 0 for them.
      case 1:
        if (end - p < 8) ok = false;
        p += ok ? 8 : 0;
        break;
      case 2: {
        const std::uint64_t n = varint();
        // The length is compared with the bytes left instead of being added to p first, so a huge
        // length cannot move the pointer past the end.
        if (!ok || n > static_cast<std::uint64_t>(end - p)) {
          ok = false;
          break;
        }
        bytes = std::string_view(p, n);
        p += n;
        break;
      }
      case 5:
        if (end - p < 4) {
          ok = false;
          break;
        }
        // The raw four bytes land in the low half of value; the float readers take the low 32 bits
        // and copy them back into a float.
        std::memcpy(&value, p, 4);
        p += 4;
        break;
      // The group wire types 3 and 4 end here as well, so a message that contains them is refused.
      default: ok = false;
    }
    // For wire type 2 bytes is the payload alone; for the others it spans key and value.
    if (type != 2) bytes = std::string_view(start, static_cast<std::size_t>(p - start));
    return ok;
  }
};

Reader reader(std::string_view s) { return Reader{s.data(), s.data() + s.size()}; }

// Inverse of Reader::varint, for any character container with push_back. 160, the key of field 20
// as a varint, is written as A0 01.
template <class Out>
void put_varint(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes a length-delimited field: key, size, payload. The size comes first, so a nested message
// has to be complete before it is passed here.
template <class Out>
void put_bytes(Out& out, std::uint32_t number, std::string_view bytes) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Builds a whole AttributeProto (name in field 1, the float in field 2, the type in field 20) and
// appends it as field 5 of the node being written in out.
void put_float_attribute(std::string& out, const char* name, float value) {
  std::string attr;
  put_bytes(attr, 1, name);
  put_varint(attr, (2u << 3) | 5);
  char raw[4];
  // The bit pattern is copied unchanged, so the kernel later gets exactly the constant that stood
  // in the graph.
  std::memcpy(raw, &value, 4);
  attr.append(raw, 4);
  put_varint(attr, 20u << 3);
  put_varint(attr, 1);  // FLOAT
  put_bytes(out, 5, attr);
}

// Same layout as the float version, with the value in field 3. It is stored as a plain 64-bit
// varint, so a negative value would take ten bytes.
void put_int_attribute(std::string& out, const char* name, std::int64_t value) {
  std::string attr;
  put_bytes(attr, 1, name);
  put_varint(attr, 3u << 3);
  put_varint(attr, static_cast<std::uint64_t>(value));
  put_varint(attr, 20u << 3);
  put_varint(attr, 2);  // INT
  put_bytes(out, 5, attr);
}

struct Node {
  // The node's complete encoding, from which rewire copies the fields it does not change. Like the
  // other views here, it points into the model bytes.
  std::string_view raw;
  std::vector<std::string_view> inputs, outputs;
  std::string_view op_type, domain;
  std::map<std::string_view, std::string_view, std::less<>> attributes;  // name -> AttributeProto bytes
};

// Collects views of the fields the matchers need and passes over the rest; nothing is copied out
// of the model. Returns false when the node or one of its attributes is malformed.
bool parse_node(std::string_view bytes, Node& node) {
  node.raw = bytes;
  Reader r = reader(bytes);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  while (!r.done()) {
    if (!r.field(number, type, field, value)) return false;
    if (type != 2) continue;
    if (number == 1) node.inputs.push_back(field);
    if (number == 2) node.outputs.push_back(field);
    if (number == 4) node.op_type = field;
    if (number == 7) node.domain = field;
    if (number == 5) {
      Reader a = reader(field);
      std::uint32_t n2 = 0, t2 = 0;
      std::string_view f2;
      std::uint64_t v2 = 0;
      while (!a.done()) {
        if (!a.field(n2, t2, f2, v2)) return false;
        // Stores the entire attribute under its name. The value is decoded later by
        // attribute_float, attribute_int or the tensor search in parse_graph, once the wanted type
        // is known.
        if (n2 == 1 && t2 == 2) node.attributes[f2] = field;
      }
    }
  }
  return r.ok;
}

// An attribute's float (AttributeProto.f) or tensor (AttributeProto.t).
std::optional<float> attribute_float(std::string_view attr) {
  Reader r = reader(attr);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  while (!r.done()) {
    if (!r.field(number, type, field, value)) return std::nullopt;
    // Both field number and wire type must fit; an attribute that holds another kind of value ends
    // in nullopt.
    if (number == 2 && type == 5) {
      float f;
      const auto bits = static_cast<std::uint32_t>(value);
      std::memcpy(&f, &bits, 4);
      return f;
    }
  }
  return std::nullopt;
}

// An attribute's integer (AttributeProto.i).
std::optional<std::int64_t> attribute_int(std::string_view attr) {
  Reader r = reader(attr);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  while (!r.done()) {
    if (!r.field(number, type, field, value)) return std::nullopt;
    // Negative integers are encoded as 64-bit two's complement, so the cast restores their sign.
    if (number == 3 && type == 0) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// A float tensor of one element (TensorProto with dims all 1, or none).
std::optional<float> scalar_tensor(std::string_view tensor) {
  Reader r = reader(tensor);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  // Starts at 1 so that a tensor without dims counts as one element; a zero dimension makes the
  // product 0 and fails the final test.
  std::uint64_t elements = 1;
  std::optional<std::uint64_t> data_type;
  std::optional<float> data;
  std::size_t values = 0;
  while (!r.done()) {
    if (!r.field(number, type, field, value)) return std::nullopt;
    // Dimensions may be encoded one varint per field or packed together in one field; both forms
    // multiply into the same product.
    if (number == 1 && type == 0) elements *= value;
    if (number == 1 && type == 2) {
      Reader d = reader(field);
      while (!d.done()) elements *= d.varint();
      if (!d.ok) return std::nullopt;
    }
    if (number == 2 && type == 0) data_type = value;
    if ((number == 9 || number == 4) && type == 2) {  // raw_data, packed float_data
      if (field.size() % 4 != 0) return std::nullopt;
      // Counts the values across raw_data and both forms of float_data, so a tensor that carries
      // more than one is refused at the end.
      values += field.size() / 4;
      if (field.size() >= 4) {
        float f;
        std::memcpy(&f, field.data(), 4);
        data = f;
      }
    }
    if (number == 4 && type == 5) {
      ++values;
      float f;
      const auto bits = static_cast<std::uint32_t>(value);
      std::memcpy(&f, &bits, 4);
      data = f;
    }
    if (number == 3 || number == 13 || number == 14) return std::nullopt;  // segment, external data
  }
  // Type 1 is FLOAT, and a missing type fails too. Dimensions and stored values must both come to
  // one, so [1, 1] with four data bytes passes while [2] does not.
  if (!r.ok || data_type != 1u || elements != 1 || values != 1) return std::nullopt;
  return data;
}

struct Graph {
  // In file order. Positions in this vector serve as node numbers in producer, consumers,
  // Chain::nodes and the role tables.
  std::vector<Node> nodes;
  std::set<std::string_view> graph_outputs;
  std::map<std::string_view, std::size_t> producer;
  // One entry per input position, so a node that reads the same value twice is listed twice.
  std::map<std::string_view, std::vector<std::size_t>> consumers;
  std::map<std::string_view, float> scalars;  // outputs of one-element float Constant nodes
};

// Reads the nodes (field 1) and output names (field 12), then builds the lookup maps. Initializers
// are passed over, so a scalar stored as one is not recognised as a constant. The graph holds
// views into bytes, which must outlive it.
bool parse_graph(std::string_view bytes, Graph& g) {
  Reader r = reader(bytes);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  while (!r.done()) {
    if (!r.field(number, type, field, value)) return false;
    if (number == 1 && type == 2) {
      Node node;
      if (!parse_node(field, node)) return false;
      g.nodes.push_back(std::move(node));
    }
    if (number == 12 && type == 2) {  // output ValueInfoProto: its name
      Reader v = reader(field);
      std::uint32_t n2 = 0, t2 = 0;
      std::string_view f2;
      std::uint64_t v2 = 0;
      while (!v.done()) {
        if (!v.field(n2, t2, f2, v2)) return false;
        if (n2 == 1 && t2 == 2) g.graph_outputs.insert(f2);
      }
    }
  }
  if (!r.ok) return false;
  // Done after the whole message is read, so the maps hold final node positions.
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    for (auto o : n.outputs) g.producer[o] = i;
    for (auto in : n.inputs) g.consumers[in].push_back(i);
    // Just a Constant whose single attribute is "value" can become a scalar; other spellings leave
    // the value out of scalars, and patterns that need it do not match.
    if (n.op_type == "Constant" && n.domain.empty() && n.outputs.size() == 1 && n.attributes.size() == 1) {
      auto it = n.attributes.find(std::string_view("value"));
      if (it == n.attributes.end()) continue;
      Reader a = reader(it->second);
      std::uint32_t n2 = 0, t2 = 0;
      std::string_view f2;
      std::uint64_t v2 = 0;
      while (!a.done()) {
        if (!a.field(n2, t2, f2, v2)) break;
        if (n2 == 5 && t2 == 2) {
          if (auto s = scalar_tensor(f2)) g.scalars[n.outputs[0]] = *s;
        }
      }
    }
  }
  return true;
}

struct Chain {
  // Positions in Graph::nodes, in the order they were matched, not sorted.
  std::vector<std::size_t> nodes;  // replaced
  std::string_view input, output;
  bool has_pre = false, has_post = false;
  // Together they describe v = pre_scale * in + pre_bias, y = v * clamp(v + shift, low, high) /
  // divisor, out = post_scale * y + post_bias. The pre and post steps apply when their flag is
  // set.
  float pre_scale = 0, pre_bias = 0, shift = 0, low = 0, high = 0, divisor = 1, post_scale = 0, post_bias = 0;
};

// The other input of a two-input node whose one input is a scalar constant.
bool split_scalar(const Graph& g, const Node& n, std::string_view& other, float& scalar) {
  // Accepts the constant on either side, so it suits operators whose operands can be swapped, here
  // Add and Mul.
  if (n.inputs.size() != 2 || !n.domain.empty()) return false;
  for (int k = 0; k < 2; ++k) {
    auto it = g.scalars.find(n.inputs[k]);
    // With constants on both sides no variable input would be left, so such a node is refused.
    if (it != g.scalars.end() && !g.scalars.contains(n.inputs[1 - k])) {
      other = n.inputs[1 - k];
      scalar = it->second;
      return true;
    }
  }
  return false;
}

// Gives a node only when nothing else needs the value: a graph output, a second reader, or one
// node reading it twice all yield nullopt. Values that vanish in a fusion are tested with this.
std::optional<std::size_t> sole_consumer(const Graph& g, std::string_view name) {
  if (g.graph_outputs.contains(name)) return std::nullopt;
  auto it = g.consumers.find(name);
  if (it == g.consumers.end() || it->second.size() != 1) return std::nullopt;
  return it->second[0];
}

// An empty domain is the standard ONNX operator set, so a custom operator of the same name does
// not match.
bool is_op(const Node& n, std::string_view op) { return n.op_type == op && n.domain.empty() && n.outputs.size() == 1; }

// Starts from a Clip, steps back to the Add that feeds it and forward through Mul and Div, then
// tries to take in a Mul and Add before and after. Any doubt returns nullopt and leaves the nodes
// as they are.
std::optional<Chain> match_chain(const Graph& g, std::size_t clip_index) {
  const Node& clip = g.nodes[clip_index];
  if (!is_op(clip, "Clip") || clip.inputs.empty()) return std::nullopt;
  Chain c;
  // Bounds: attributes (older models) or constant inputs.
  if (clip.inputs.size() == 1) {
    auto lo = clip.attributes.find(std::string_view("min"));
    auto hi = clip.attributes.find(std::string_view("max"));
    // Both bounds must be present and nothing else; a Clip limited on one side is left alone.
    if (lo == clip.attributes.end() || hi == clip.attributes.end() || clip.attributes.size() != 2) return std::nullopt;
    auto l = attribute_float(lo->second), h = attribute_float(hi->second);
    if (!l || !h) return std::nullopt;
    c.low = *l;
    c.high = *h;
  } else if (clip.inputs.size() == 3 && clip.attributes.empty()) {
    auto lo = g.scalars.find(clip.inputs[1]), hi = g.scalars.find(clip.inputs[2]);
    if (lo == g.scalars.end() || hi == g.scalars.end()) return std::nullopt;
    c.low = lo->second;
    c.high = hi->second;
  } else {
    return std::nullopt;
  }
  // Refuses reversed bounds, and NaN bounds as well because the comparison is then false.
  if (!(c.low <= c.high)) return std::nullopt;
  auto shift_it = g.producer.find(clip.inputs[0]);
  if (shift_it == g.producer.end()) return std::nullopt;
  const std::size_t shift_index = shift_it->second;
  const Node& shift = g.nodes[shift_index];
  std::string_view x;
  if (!is_op(shift, "Add") || !split_scalar(g, shift, x, c.shift)) return std::nullopt;
  // Comparing the optional with the index covers every failure at once, since nullopt is unequal
  // to any index.
  if (sole_consumer(g, shift.outputs[0]) != clip_index) return std::nullopt;
  auto mul_index = sole_consumer(g, clip.outputs[0]);
  if (!mul_index) return std::nullopt;
  const Node& mul = g.nodes[*mul_index];
  if (!is_op(mul, "Mul") || mul.inputs.size() != 2 || !mul.attributes.empty()) return std::nullopt;
  // Either operand order is accepted, but the other factor must be the same x that enters the
  // shift; otherwise the product is not v * clamp(v + shift).
  if (!((mul.inputs[0] == x && mul.inputs[1] == clip.outputs[0]) || (mul.inputs[1] == x && mul.inputs[0] == clip.outputs[0]))) {
    return std::nullopt;
  }
  // x feeds exactly the shift and the product.
  if (g.graph_outputs.contains(x)) return std::nullopt;
  // The shift and the product are already known to read x, so exactly two entries prove there is
  // no further reader.
  auto xc = g.consumers.find(x);
  if (xc == g.consumers.end() || xc->second.size() != 2) return std::nullopt;
  auto div_index = sole_consumer(g, mul.outputs[0]);
  if (!div_index) return std::nullopt;
  const Node& div = g.nodes[*div_index];
  // Division cannot be swapped, so the product has to be the dividend and the constant the second
  // input.
  if (!is_op(div, "Div") || div.inputs.size() != 2 || div.inputs[0] != mul.outputs[0]) return std::nullopt;
  auto d = g.scalars.find(div.inputs[1]);
  if (d == g.scalars.end()) return std::nullopt;
  c.divisor = d->second;
  // The four core nodes already make a complete chain; the steps below can extend it at either
  // end.
  c.nodes = {shift_index, clip_index, *mul_index, *div_index};
  c.input = x;
  c.output = div.outputs[0];

  // x = s * in + b before, when x has no other use.
  if (auto add = g.producer.find(x); add != g.producer.end() && is_op(g.nodes[add->second], "Add")) {
    const Node& a = g.nodes[add->second];
    std::string_view m_out;
    float bias = 0, scale = 0;
    // Nothing in the chain changes until both the Add and the Mul before it have matched, so a
    // lone Add stays outside and x remains the input.
    if (split_scalar(g, a, m_out, bias)) {
      auto m = g.producer.find(m_out);
      std::string_view in;
      if (m != g.producer.end() && is_op(g.nodes[m->second], "Mul") && sole_consumer(g, m_out) == add->second &&
          split_scalar(g, g.nodes[m->second], in, scale)) {
        c.has_pre = true;
        c.pre_scale = scale;
        c.pre_bias = bias;
        // The chain now begins at the variable input of the Mul, and x is no longer produced by
        // any node once the chain is replaced.
        c.input = in;
        c.nodes.push_back(m->second);
        c.nodes.push_back(add->second);
      }
    }
  }
  // out = s * y + b after.
  if (auto m = sole_consumer(g, c.output); m && is_op(g.nodes[*m], "Mul")) {
    std::string_view y;
    float scale = 0, bias = 0;
    // Again both nodes are needed: a Mul without a constant Add after it is kept, and the output
    // remains that of the Div.
    if (split_scalar(g, g.nodes[*m], y, scale) && y == c.output) {
      auto a = sole_consumer(g, g.nodes[*m].outputs[0]);
      std::string_view y2;
      if (a && is_op(g.nodes[*a], "Add") && split_scalar(g, g.nodes[*a], y2, bias) && y2 == g.nodes[*m].outputs[0]) {
        c.has_post = true;
        c.post_scale = scale;
        c.post_bias = bias;
        c.nodes.push_back(*m);
        c.nodes.push_back(*a);
        // The fused node takes over the name of the last replaced output, so its readers, or a
        // graph output of that name, need no change.
        c.output = g.nodes[*a].outputs[0];
      }
    }
  }
  return c;
}

// Writes a NodeProto in place of the chain. The attribute names must agree with those
// create_kernel asks for, and the index keeps node names apart within one graph.
std::string fused_node(const Chain& c, std::size_t index) {
  std::string out;
  put_bytes(out, 1, c.input);
  put_bytes(out, 2, c.output);
  put_bytes(out, 3, "fused_activation_" + std::to_string(index));
  put_bytes(out, 4, "AffineHardSwish");
  put_bytes(out, 7, kFusedOpDomain);
  // All ten attributes are written even when a pre or post step is absent, because create_kernel
  // fails on a missing one.
  put_int_attribute(out, "has_pre", c.has_pre);
  put_int_attribute(out, "has_post", c.has_post);
  put_float_attribute(out, "pre_scale", c.pre_scale);
  put_float_attribute(out, "pre_bias", c.pre_bias);
  put_float_attribute(out, "shift", c.shift);
  put_float_attribute(out, "low", c.low);
  put_float_attribute(out, "high", c.high);
  put_float_attribute(out, "divisor", c.divisor);
  put_float_attribute(out, "post_scale", c.post_scale);
  put_float_attribute(out, "post_bias", c.post_bias);
  return out;
}

// Finds and marks the chains in a first pass, then copies the graph field by field with the marked
// nodes replaced. Returns nullopt when parsing fails or no chain matches; fused is set only on
// success.
std::optional<PageString> rewrite_graph(std::string_view bytes, std::size_t& fused) {
  Graph g;
  if (!parse_graph(bytes, g)) return std::nullopt;
  std::vector<int> role(g.nodes.size(), 0);  // 0 keep, -1 drop, k > 0: emit chain k - 1 here
  std::vector<Chain> chains;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    if (!is_op(g.nodes[i], "Clip")) continue;
    auto c = match_chain(g, i);
    if (!c) continue;
    // Two chains can want the same nodes, for instance when one's trailing Mul and Add are the
    // next one's leading pair. The first in file order keeps them and the later chain is left
    // unfused.
    if (std::any_of(c->nodes.begin(), c->nodes.end(), [&](std::size_t n) { return role[n] != 0; })) continue;
    // ONNX lists nodes after the producers of their inputs. At the position of the last replaced
    // node the chain's input exists already, and the readers of its output are still to come.
    const std::size_t last = *std::max_element(c->nodes.begin(), c->nodes.end());
    for (std::size_t n : c->nodes) role[n] = -1;
    chains.push_back(*c);
    // The size after the push is the chain's index plus one, which keeps 0 free to mean an
    // ordinary node.
    role[last] = static_cast<int>(chains.size());
  }
  if (chains.empty()) return std::nullopt;
  // Constants only the replaced nodes read go too.
  std::map<std::string_view, std::size_t> uses;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    if (role[i] != 0) continue;
    for (auto in : g.nodes[i].inputs) ++uses[in];
  }
  // The fused nodes are not in the node list, so their inputs are counted separately.
  for (const Chain& c : chains) ++uses[c.input];
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& n = g.nodes[i];
    if (role[i] == 0 && n.op_type == "Constant" && n.outputs.size() == 1 && !uses.contains(n.outputs[0]) &&
        !g.graph_outputs.contains(n.outputs[0]) && g.scalars.contains(n.outputs[0])) {
      role[i] = -1;
    }
  }
  PageString out;
  out.reserve(bytes.size());
  // Walks the same bytes again. node_index advances for each node field just as parse_graph
  // appended them, so role lines up with the nodes.
  Reader r = reader(bytes);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  std::size_t node_index = 0;
  while (!r.done()) {
    const char* start = r.p;
    if (!r.field(number, type, field, value)) return std::nullopt;
    if (number == 1 && type == 2) {
      const int k = role[node_index++];
      if (k == 0) put_bytes(out, 1, field);
      if (k > 0) put_bytes(out, 1, fused_node(chains[static_cast<std::size_t>(k - 1)], static_cast<std::size_t>(k - 1)));
      continue;
    }
    // Any other field is copied with its key exactly as encoded, so initializers, inputs and
    // outputs keep their bytes.
    out.append(start, static_cast<std::size_t>(r.p - start));
  }
  fused = chains.size();
  return out;
}

// ---- the kernel ----

struct Params {
  // Filled once by create_kernel and read-only while computing, so parallel chunks can share it
  // without locking.
  bool has_pre = false, has_post = false;
  float pre_scale = 0, pre_bias = 0, shift = 0, low = 0, high = 0, divisor = 1, post_scale = 0, post_bias = 0;
};

struct Kernel {
  const OrtApi* api;
  Params p;
};

struct Work {
  // One record on the stack of kernel_compute, passed by address to each chunk; a chunk writes
  // only its own part of out.
  const Params* p;
  const float* in;
  float* out;
  std::size_t count;
};

// Counted in floats, so a full chunk is 64 KiB. It is a multiple of 8, which leaves the scalar
// remainder to the last chunk alone.
constexpr std::size_t kChunk = 16384;

// Scalar steps; the vector paths below do the same operations lane by lane (max and min
// with the operands in the order that gives std::max / std::min their result for NaN
// and signed zeros).
template <bool kPre, bool kPost>
inline float step(const Params& p, float v) {
  // With shift 3, bounds 0 and 6 and divisor 6 and no outer steps, v = -1 gives t = 2 and -2 / 6,
  // about -0.333; v = 4 gives 7 clamped to 6 and 24 / 6 = 4.
  if constexpr (kPre) {
    v = p.pre_scale * v;
    v = v + p.pre_bias;
  }
  float t = v + p.shift;
  t = std::min(std::max(t, p.low), p.high);
  float u = v * t;
  u = u / p.divisor;
  if constexpr (kPost) {
    u = p.post_scale * u;
    u = u + p.post_bias;
  }
  return u;
}

// The attribute lets this one function use AVX instructions while the rest of the file need not.
// It may run only after the processor check in range.
template <bool kPre, bool kPost>
__attribute__((target("avx"))) void range_avx(const Params& p, const float* in, float* out, std::size_t n) {
  const __m256 s1 = _mm256_set1_ps(p.pre_scale), b1 = _mm256_set1_ps(p.pre_bias), a = _mm256_set1_ps(p.shift);
  const __m256 lo = _mm256_set1_ps(p.low), hi = _mm256_set1_ps(p.high), d = _mm256_set1_ps(p.divisor);
  const __m256 s2 = _mm256_set1_ps(p.post_scale), b2 = _mm256_set1_ps(p.post_bias);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(in + i);
    if constexpr (kPre) v = _mm256_add_ps(_mm256_mul_ps(s1, v), b1);
    __m256 t = _mm256_add_ps(v, a);
    // The x86 max and min return their second operand when one is NaN or both are zeros. With the
    // bound first, t survives in those cases, as it does in step.
    t = _mm256_min_ps(hi, _mm256_max_ps(lo, t));
    // Multiplies first and then divides. Scaling by a reciprocal would be quicker but would round
    // differently from the Mul and Div nodes.
    __m256 u = _mm256_div_ps(_mm256_mul_ps(v, t), d);
    if constexpr (kPost) u = _mm256_add_ps(_mm256_mul_ps(s2, u), b2);
    _mm256_storeu_ps(out + i, u);
  }
  // The last n % 8 elements go through the scalar steps, which round alike, so a result does not
  // depend on where its element falls in the range.
  for (; i < n; ++i) out[i] = step<kPre, kPost>(p, in[i]);
}

// Four lanes at a time with the same operations in the same order. SSE belongs to the x86-64
// baseline, so no target attribute is needed.
template <bool kPre, bool kPost>
void range_sse(const Params& p, const float* in, float* out, std::size_t n) {
  const __m128 s1 = _mm_set1_ps(p.pre_scale), b1 = _mm_set1_ps(p.pre_bias), a = _mm_set1_ps(p.shift);
  const __m128 lo = _mm_set1_ps(p.low), hi = _mm_set1_ps(p.high), d = _mm_set1_ps(p.divisor);
  const __m128 s2 = _mm_set1_ps(p.post_scale), b2 = _mm_set1_ps(p.post_bias);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 v = _mm_loadu_ps(in + i);
    if constexpr (kPre) v = _mm_add_ps(_mm_mul_ps(s1, v), b1);
    __m128 t = _mm_add_ps(v, a);
    t = _mm_min_ps(hi, _mm_max_ps(lo, t));
    __m128 u = _mm_div_ps(_mm_mul_ps(v, t), d);
    if constexpr (kPost) u = _mm_add_ps(_mm_mul_ps(s2, u), b2);
    _mm_storeu_ps(out + i, u);
  }
  for (; i < n; ++i) out[i] = step<kPre, kPost>(p, in[i]);
}

template <bool kPre, bool kPost>
void range(const Params& p, const float* in, float* out, std::size_t n) {
  // Evaluated once per template instantiation, on its first call.
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    range_avx<kPre, kPost>(p, in, out, n);
  } else {
    range_sse<kPre, kPost>(p, in, out, n);
  }
}

// Turns the two runtime flags into template arguments, so the choice is made once per range and
// not for each element.
void compute_range(const Params& p, const float* in, float* out, std::size_t n) {
  if (p.has_pre && p.has_post) return range<true, true>(p, in, out, n);
  if (p.has_pre) return range<true, false>(p, in, out, n);
  if (p.has_post) return range<false, true>(p, in, out, n);
  range<false, false>(p, in, out, n);
}

// Callback for KernelContext_ParallelFor. The last chunk may be shorter, so its length is cut to
// what is left of count.
void compute_chunk(void* data, std::size_t chunk) {
  const Work& w = *static_cast<const Work*>(data);
  const std::size_t begin = chunk * kChunk;
  compute_range(*w.p, w.in + begin, w.out + begin, std::min(kChunk, w.count - begin));
}

// Creates an output of the input's shape and computes the elements in memory order. The dimensions
// play no part in the arithmetic, which is what lets unblock_graph hand it tensors in another
// layout.
OrtStatusPtr kernel_compute(void* op_kernel, OrtKernelContext* context) {
  const Kernel& k = *static_cast<const Kernel*>(op_kernel);
  const OrtApi& api = *k.api;
  const OrtValue* input = nullptr;
  if (OrtStatus* s = api.KernelContext_GetInput(context, 0, &input)) return s;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* s = api.GetTensorTypeAndShape(input, &info)) return s;
  std::size_t rank = 0, count = 0;
  // From here errors are held in s instead of returned at once, so that info is released on every
  // path.
  OrtStatus* s = api.GetDimensionsCount(info, &rank);
  std::vector<std::int64_t> dims(rank);
  if (!s && rank) s = api.GetDimensions(info, dims.data(), rank);
  if (!s) s = api.GetTensorShapeElementCount(info, &count);
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (s) return s;
  OrtValue* output = nullptr;
  if ((s = api.KernelContext_GetOutput(context, 0, dims.data(), rank, &output))) return s;
  const void* in = nullptr;
  void* out = nullptr;
  if ((s = api.GetTensorData(input, &in))) return s;
  if ((s = api.GetTensorMutableData(output, &out))) return s;
  Work w{&k.p, static_cast<const float*>(in), static_cast<float*>(out), count};
  // Rounds up: 40000 elements make 3 chunks, the last with 7232.
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  // An empty tensor has 0 chunks and passes through here with nothing to do; a single chunk is not
  // worth handing to the thread pool.
  if (chunks <= 1) {
    compute_range(k.p, w.in, w.out, count);
    return nullptr;
  }
  return api.KernelContext_ParallelFor(context, compute_chunk, chunks, 0, &w);
}

// Reads the attributes once when the session builds the node. The unique_ptr frees the kernel on
// an early error return; on success ownership goes to the runtime, which gives it back through
// KernelDestroy.
OrtStatusPtr create_kernel(const OrtCustomOp*, const OrtApi* api, const OrtKernelInfo* info, void** kernel) {
  auto k = std::make_unique<Kernel>();
  k->api = api;
  std::int64_t pre = 0, post = 0;
  if (OrtStatus* s = api->KernelInfoGetAttribute_int64(info, "has_pre", &pre)) return s;
  if (OrtStatus* s = api->KernelInfoGetAttribute_int64(info, "has_post", &post)) return s;
  k->p.has_pre = pre != 0;
  k->p.has_post = post != 0;
  const std::pair<const char*, float*> floats[] = {
      {"pre_scale", &k->p.pre_scale}, {"pre_bias", &k->p.pre_bias}, {"shift", &k->p.shift},
      {"low", &k->p.low},             {"high", &k->p.high},         {"divisor", &k->p.divisor},
      {"post_scale", &k->p.post_scale}, {"post_bias", &k->p.post_bias}};
  // Each attribute is required, and the first one that cannot be read ends creation with the
  // runtime's own status.
  for (const auto& [name, dst] : floats) {
    if (OrtStatus* s = api->KernelInfoGetAttribute_float(info, name, dst)) return s;
  }
  *kernel = k.release();
  return nullptr;
}

// The shape callback receives no OrtApi argument, so it takes the table from here.
const OrtApi* g_api = nullptr;  // set before the domain is made

// The output has the input's shape: without it the graph optimiser knows no shapes
// downstream and lays out later nodes otherwise, which changes their results.
OrtStatusPtr infer_shape(const OrtCustomOp*, OrtShapeInferContext* context) {
  const OrtApi& api = *g_api;
  OrtTensorTypeAndShapeInfo* in = nullptr;  // owned by the context
  if (OrtStatus* s = api.ShapeInferContext_GetInputTypeShape(context, 0, &in)) return s;
  std::size_t rank = 0;
  if (OrtStatus* s = api.GetDimensionsCount(in, &rank)) return s;
  std::vector<std::int64_t> dims(rank);
  std::vector<const char*> names(rank, nullptr);
  if (rank) {
    if (OrtStatus* s = api.GetDimensions(in, dims.data(), rank)) return s;
    if (OrtStatus* s = api.GetSymbolicDimensions(in, names.data(), rank)) return s;
  }
  // An unknown dimension must stay unknown: handed back as -1 it would read as a size.
  static std::atomic<std::uint64_t> serial{0};
  // Owns the generated names while names points into them. It is sized once, so the strings do not
  // move.
  std::vector<std::string> own(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // The serial number gives each unnamed dimension its own name, so two unknown sizes are not
    // taken for equal. Dimensions {-1, 3, -1} with only the first named "N" become "N", an empty
    // name and "fused_dim_0" on first use.
    if (dims[i] < 0 && (!names[i] || !*names[i])) {
      own[i] = "fused_dim_" + std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
      names[i] = own[i].c_str();
    } else if (!names[i]) {
      names[i] = "";
    }
  }
  OrtTensorTypeAndShapeInfo* out = nullptr;
  // Unlike the input description this one belongs to the function, so it is released below whether
  // or not the steps in between succeed.
  if (OrtStatus* s = api.CreateTensorTypeAndShapeInfo(&out)) return s;
  OrtStatus* s = api.SetTensorElementType(out, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!s) s = api.SetDimensions(out, dims.data(), rank);
  if (!s) s = api.SetSymbolicDimensions(out, names.data(), rank);
  if (!s) s = api.ShapeInferContext_SetOutputTypeShape(context, 0, out);
  api.ReleaseTensorTypeAndShapeInfo(out);
  return s;
}

struct FusedOp : OrtCustomOp {
  FusedOp() {
    // Clears the C callback table so that each entry not assigned below is null rather than
    // garbage. The cast confines this to the base struct.
    std::memset(static_cast<OrtCustomOp*>(this), 0, sizeof(OrtCustomOp));
    version = ORT_API_VERSION;
    GetName = [](const OrtCustomOp*) { return "AffineHardSwish"; };
    GetExecutionProviderType = [](const OrtCustomOp*) -> const char* { return "CPUExecutionProvider"; };
    GetInputType = [](const OrtCustomOp*, std::size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
    GetInputTypeCount = [](const OrtCustomOp*) -> std::size_t { return 1; };
    GetOutputType = [](const OrtCustomOp*, std::size_t) { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; };
    GetOutputTypeCount = [](const OrtCustomOp*) -> std::size_t { return 1; };
    // Counterpart of the release in create_kernel.
    KernelDestroy = [](void* k) { delete static_cast<Kernel*>(k); };
    GetInputCharacteristic = [](const OrtCustomOp*, std::size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetOutputCharacteristic = [](const OrtCustomOp*, std::size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetInputMemoryType = [](const OrtCustomOp*, std::size_t) { return OrtMemTypeDefault; };
    GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
    // The V2 callbacks return a status, so errors reach the runtime without exceptions crossing
    // its C interface.
    CreateKernelV2 = create_kernel;
    KernelComputeV2 = kernel_compute;
    InferOutputShapeFn = infer_shape;
    GetStartVersion = [](const OrtCustomOp*) { return 1; };
    // No upper limit: the operator stays valid for every later version of its domain.
    GetEndVersion = [](const OrtCustomOp*) { return INT_MAX; };
    // Each element is read before its own result is written, so the output may take the
    // input's buffer when nothing else reads it: one tensor less to bring into the cache.
    GetMayInplace = [](int** input_index, int** output_index) -> std::size_t {
      *input_index = new int[1]{0};
      *output_index = new int[1]{0};
      // One pair is reported: output 0 may reuse the buffer of input 0.
      return 1;
    };
    // The arrays came from new[] in GetMayInplace and have to be freed the same way.
    ReleaseMayInplace = [](int* input_index, int* output_index) {
      delete[] input_index;
      delete[] output_index;
    };
  }
};

}  // namespace

namespace {

// ModelProto with its graph (7) rewritten; add_opset: an opset import (8) for the fused
// domain added.
template <class Rewrite>
std::optional<FusedModel> rewrite_model(std::string_view model_bytes, bool add_opset, Rewrite rewrite) {
  // Copies the model's fields unchanged apart from the graph, which the given callback rewrites
  // while setting the number of changed nodes. Any failure or an unchanged graph gives nullopt, so
  // no partly written model is returned.
  Reader r = reader(model_bytes);
  PageString out;
  out.reserve(model_bytes.size() + 64);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  std::size_t fused = 0;
  bool has_graph = false;
  while (!r.done()) {
    const char* start = r.p;
    if (!r.field(number, type, field, value)) return std::nullopt;
    if (number == 7 && type == 2) {
      // One count is kept for one graph, so a model with a second graph field is refused.
      if (has_graph) return std::nullopt;
      has_graph = true;
      auto graph = rewrite(field, fused);
      if (!graph) return std::nullopt;
      put_bytes(out, 7, std::string_view(graph->data(), graph->size()));
      continue;
    }
    out.append(start, static_cast<std::size_t>(r.p - start));
  }
  if (!r.ok || !has_graph || fused == 0) return std::nullopt;
  // The blocked-layout pass rewires fused nodes that are already there, so it adds no import.
  if (!add_opset) return FusedModel{std::move(out), fused};
  // Declares version 1 of the fused domain, the start version FusedOp reports. Repeated protobuf
  // fields may stand anywhere in the message, so appending it at the end is enough.
  std::string opset;
  put_bytes(opset, 1, kFusedOpDomain);
  put_varint(opset, 2u << 3);
  put_varint(opset, 1);
  put_bytes(out, 8, opset);
  return FusedModel{std::move(out), fused};
}

constexpr std::string_view kBlockedDomain = "com.microsoft.nchwc";

bool is_blocked_op(const Node& n, std::string_view op) {
  return n.op_type == op && n.domain == kBlockedDomain && n.inputs.size() == 1 && n.outputs.size() == 1;
}

// An absent attribute and one without an integer both give nullopt; callers choose whether that
// means a default or a refusal.
std::optional<std::int64_t> int_attribute(const Node& n, std::string_view name) {
  auto it = n.attributes.find(name);
  return it == n.attributes.end() ? std::nullopt : attribute_int(it->second);
}

// The node with its one input and one output renamed, every other field as it was.
std::string rewire(const Node& n, std::string_view input, std::string_view output) {
  std::string out;
  Reader r = reader(n.raw);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  while (!r.done()) {
    const char* start = r.p;
    // An empty string signals failure, which is unambiguous because a rewired node has at least
    // its input and output.
    if (!r.field(number, type, field, value)) return {};
    // Every input field would get the same name, so this suits just the single-input,
    // single-output nodes that unblock_graph selects.
    if (type == 2 && number == 1) {
      put_bytes(out, 1, input);
    } else if (type == 2 && number == 2) {
      put_bytes(out, 2, output);
    } else {
      out.append(start, static_cast<std::size_t>(r.p - start));
    }
  }
  return out;
}

// Every block width the runtime uses divides this.
constexpr std::int64_t kWidestBlock = 16;

// Looks for ReorderOutput, fused node, ReorderInput in a row and lets the fused node read and
// write the blocked tensor directly. This works because the kernel treats elements independently
// of their position.
std::optional<PageString> unblock_graph(std::string_view bytes, std::size_t& kept) {
  Graph g;
  if (!parse_graph(bytes, g)) return std::nullopt;
  std::vector<int> role(g.nodes.size(), 0);  // 0 keep, -1 drop, 1 rewired fused node
  // New input and output names per node, filled in just where role is 1.
  std::vector<std::pair<std::string_view, std::string_view>> wiring(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const Node& f = g.nodes[i];
    if (f.op_type != "AffineHardSwish" || f.domain != kFusedOpDomain || f.inputs.size() != 1 || f.outputs.size() != 1) {
      continue;
    }
    auto from = g.producer.find(f.inputs[0]);
    if (from == g.producer.end()) continue;
    const Node& to_plain = g.nodes[from->second];
    auto to_blocked = sole_consumer(g, f.outputs[0]);
    // The plain tensors on both sides must have no other reader and not be graph outputs, because
    // they disappear with the reorder nodes.
    if (!is_blocked_op(to_plain, "ReorderOutput") || sole_consumer(g, to_plain.outputs[0]) != i || !to_blocked) continue;
    const Node& back = g.nodes[*to_blocked];
    if (!is_blocked_op(back, "ReorderInput") || g.graph_outputs.contains(back.outputs[0])) continue;
    const auto channels = int_attribute(to_plain, "channels");
    // Whole blocks mean no padding in the blocked tensor. 32 channels qualify; 24 would leave a
    // block of 16 half filled, so the reorder nodes stay.
    if (!channels || *channels <= 0 || *channels % kWidestBlock != 0) continue;
    // A missing attribute counts as 0. With channels last the plain tensor has another axis order,
    // so the two conversions are kept.
    if (int_attribute(to_plain, "channels_last").value_or(0) != 0) continue;
    if (int_attribute(back, "channels_last").value_or(0) != 0) continue;
    // A reorder node can be dropped for one fused node only.
    if (role[from->second] != 0 || role[*to_blocked] != 0) continue;
    role[from->second] = -1;
    role[*to_blocked] = -1;
    role[i] = 1;
    // Joins the tensor before the first reorder to the name after the second, so the neighbouring
    // blocked nodes need no change.
    wiring[i] = {to_plain.inputs[0], back.outputs[0]};
  }
  kept = static_cast<std::size_t>(std::count(role.begin(), role.end(), 1));
  if (kept == 0) return std::nullopt;
  PageString out;
  out.reserve(bytes.size());
  Reader r = reader(bytes);
  std::uint32_t number = 0, type = 0;
  std::string_view field;
  std::uint64_t value = 0;
  std::size_t node_index = 0;
  while (!r.done()) {
    const char* start = r.p;
    if (!r.field(number, type, field, value)) return std::nullopt;
    if (number == 1 && type == 2) {
      // Counts nodes in the order parse_graph stored them, so k selects the matching role and
      // wiring.
      const std::size_t k = node_index++;
      if (role[k] == 0) put_bytes(out, 1, field);
      if (role[k] == 1) {
        const std::string node = rewire(g.nodes[k], wiring[k].first, wiring[k].second);
        if (node.empty()) return std::nullopt;
        put_bytes(out, 1, node);
      }
      continue;
    }
    out.append(start, static_cast<std::size_t>(r.p - start));
  }
  return out;
}

}  // namespace

// Meant for the model as loaded, before the runtime has rearranged it. nullopt says that there is
// nothing to replace or the bytes could not be parsed.
std::optional<FusedModel> ocr_fuse_activation_chains(std::string_view model_bytes) {
  return rewrite_model(model_bytes, true, rewrite_graph);
}

// Needs a model that already contains both the fused nodes and the runtime's reorder nodes, so it
// comes after fusing and an optimisation pass. The flag marks the result as already optimised.
std::optional<FusedModel> ocr_keep_blocked_layout(std::string_view optimized_model_bytes) {
  auto out = rewrite_model(optimized_model_bytes, false, unblock_graph);
  if (out) out->optimized = true;
  return out;
}

// Builds the domain on the first call and returns the same pointer afterwards. Operator and domain
// are static because sessions refer to them; a failed first attempt is not repeated, and later
// calls return null as well.
OrtCustomOpDomain* ocr_fused_op_domain(const OrtApi& api) {
  static FusedOp op;
  static std::once_flag once;
  static OrtCustomOpDomain* domain = nullptr;
  std::call_once(once, [&] {
    // Set before the operator is registered, since shape inference reads it. The address is kept,
    // so the table passed on the first call must stay valid.
    g_api = &api;
    OrtCustomOpDomain* d = nullptr;
    // The function has no way to return a status, so it is released here and the null domain
    // reports the failure.
    if (OrtStatus* s = api.CreateCustomOpDomain(kFusedOpDomain, &d)) {
      api.ReleaseStatus(s);
      return;
    }
    if (OrtStatus* s = api.CustomOpDomain_Add(d, &op)) {
      api.ReleaseStatus(s);
      api.ReleaseCustomOpDomain(d);
      return;
    }
    // Published only after the operator was added, so callers do not get an empty domain.
    domain = d;
  });
  return domain;
}

}  // namespace tessmark::ocr_engine

#!/usr/bin/python3
"""An 8-bit copy of the recognition model: its backbone's pointwise convolutions become
QLinearConv (weights int8 per output channel in 7 bits, so the AVX2 kernels cannot saturate;
activations uint8 from measured ranges), everything else stays float. On AVX2 without VNNI the
pointwise convolutions run about 1.7x as fast; the depthwise ones and the first, on the image,
run slower in 8 bits and stay float. Recognition then takes 14-19 % less time, but some word
accuracy category falls by 0.005-0.008 whichever layers stay float, so it is not shipped.

  quantize_rec.py outputs MODEL OUT     the float model with the tensors to measure as outputs
  quantize_rec.py quantize [--min-max] MODEL RANGES OUT [FLOAT...]
                                        the 8-bit copy; RANGES from rec_calibrate (by default the
                                        ranges without the rarest values, --min-max the whole);
                                        FLOAT: outputs of convolutions kept in float
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, version_converter, TensorProto

WEIGHT_MAX = 63


def prepared(path):
    """The model at opset 10 with constants as initializers and batch norms folded into
    the convolutions before them."""
    model = version_converter.convert_version(onnx.load(path), 10)
    g = model.graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    nodes = []
    # Convolution and batch norm parameters become initializers; scalars stay Constant nodes,
    # where the engine's loader finds the element-wise runs it fuses.
    params = {i for n in g.node if n.op_type in ('Conv', 'BatchNormalization') for i in n.input[1:]}
    for n in g.node:
        if n.op_type == 'Constant' and len(n.output) == 1 and n.output[0] in params:
            inits[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
        else:
            nodes.append(n)
    consumers = {}
    for n in nodes:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    producer = {o: n for n in nodes for o in n.output}
    dropped = set()
    for n in nodes:
        if n.op_type != 'BatchNormalization':
            continue
        conv = producer.get(n.input[0])
        if conv is None or conv.op_type != 'Conv' or len(consumers[n.input[0]]) != 1:
            continue
        eps = next((a.f for a in n.attribute if a.name == 'epsilon'), 1e-5)
        gamma, beta, mean, var = (inits[x] for x in n.input[1:5])
        w = inits[conv.input[1]]
        b = inits[conv.input[2]] if len(conv.input) > 2 else np.zeros(w.shape[0], np.float32)
        k = gamma / np.sqrt(var + eps)
        wname, bname = conv.output[0] + '_w_bn', conv.output[0] + '_b_bn'
        inits[wname] = (w * k.reshape(-1, 1, 1, 1)).astype(np.float32)
        inits[bname] = ((b - mean) * k + beta).astype(np.float32)
        del conv.input[1:]
        conv.input.extend([wname, bname])
        conv.output[0] = n.output[0]
        dropped.add(id(n))
    nodes = [n for n in nodes if id(n) not in dropped]
    used = {i for n in nodes for i in n.input}
    del g.node[:]
    g.node.extend(nodes)
    del g.initializer[:]
    g.initializer.extend(numpy_helper.from_array(v, k) for k, v in inits.items() if k in used)
    return model


def target_convs(model, skip=()):
    """The backbone's pointwise convolutions over feature maps (the depthwise ones and the first
    on the image run slower as QLinearConv on AVX2 than in float): not the
    squeeze-excitation ones on pooled vectors, nothing from the pooling before the sequence
    neck on (small, and its ranges are wide), not the ones kept by name."""
    g = model.graph
    inits = {i.name: list(i.dims) for i in g.initializer}
    pooled = set()
    out = []
    for n in g.node:  # in topological order
        if n.op_type == 'AveragePool':
            break
        if n.op_type in ('GlobalAveragePool', 'ReduceMean') or (n.input and n.input[0] in pooled and n.op_type != 'Mul'):
            pooled.update(n.output)
        if n.op_type == 'Conv' and n.input[1] in inits and n.input[0] not in pooled and n.output[0] not in skip:
            group = next((a.i for a in n.attribute if a.name == 'group'), 1)
            if group == 1 and inits[n.input[1]][2:] == [1, 1]:
                out.append(n)
    return out


def add_outputs(model):
    names = []
    for n in target_convs(model):
        for t in (n.input[0], n.output[0]):
            if t not in names:
                names.append(t)
    existing = {o.name for o in model.graph.output}
    model.graph.output.extend(helper.make_tensor_value_info(t, TensorProto.FLOAT, None) for t in names if t not in existing)
    return model


def read_ranges(path, whole):
    ranges = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            lo, hi = (fields[3], fields[4]) if not whole and len(fields) == 5 else (fields[1], fields[2])
            ranges[fields[0]] = (float(lo), float(hi))
    return ranges


def u8_params(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255.0 if hi > lo else 1.0
    zero = int(np.clip(np.round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def quantize(model, ranges, skip):
    g = model.graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    extra = []
    convs = target_convs(model, skip)
    conv_ids = {id(n) for n in convs}
    quantized = {}  # float tensor -> (uint8 tensor, scale name, zero name)
    new_nodes = []

    def const(name, value):
        extra.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def qparams(t):
        s, z = u8_params(*ranges[t])
        return const(t + '_scale', s), const(t + '_zero', z)

    for n in g.node:
        if id(n) not in conv_ids:
            new_nodes.append(n)
            continue
        x, y = n.input[0], n.output[0]
        if x not in quantized:
            sx, zx = qparams(x)
            new_nodes.append(helper.make_node('QuantizeLinear', [x, sx, zx], [x + '_q']))
            quantized[x] = (x + '_q', sx, zx)
        xq, sx, zx = quantized[x]
        w = inits[n.input[1]]
        b = inits[n.input[2]] if len(n.input) > 2 else np.zeros(w.shape[0], np.float32)
        wmax = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
        x_scale = float(u8_params(*ranges[x])[0])
        # A channel with (nearly) no weight still needs its bias in 31 bits.
        sw = np.maximum(wmax / WEIGHT_MAX, np.abs(b) / (x_scale * 2.0**30))
        sw = np.where(sw > 0, sw, 1.0).astype(np.float32)
        wq = np.clip(np.round(w / sw.reshape(-1, 1, 1, 1)), -WEIGHT_MAX, WEIGHT_MAX).astype(np.int8)
        bq = np.round(b / (x_scale * sw.astype(np.float64))).astype(np.int32)
        sy, zy = qparams(y)
        conv = helper.make_node(
            'QLinearConv',
            [xq, sx, zx, const(y + '_wq', wq), const(y + '_wscale', sw), const(y + '_wzero', np.int8(0)), sy, zy,
             const(y + '_bq', bq)], [y + '_q'], name=n.name + '_q')
        conv.attribute.extend(n.attribute)
        new_nodes.append(conv)
        new_nodes.append(helper.make_node('DequantizeLinear', [y + '_q', sy, zy], [y]))
        quantized[y] = (y + '_q', sy, zy)
    # A float copy read by nothing (its readers all take the quantized tensor) is left out.
    read = {i for n in new_nodes for i in n.input} | {o.name for o in g.output}
    new_nodes = [n for n in new_nodes if n.op_type != 'DequantizeLinear' or n.output[0] in read]
    del g.node[:]
    g.node.extend(new_nodes)
    used = {i for n in new_nodes for i in n.input}
    kept = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(kept + [e for e in extra if e.name in used])
    return model


def main(argv):
    args = argv[1:]
    whole = '--min-max' in args
    args = [a for a in args if a != '--min-max']
    if len(args) == 3 and args[0] == 'outputs':
        onnx.save(add_outputs(prepared(args[1])), args[2])
    elif len(args) >= 4 and args[0] == 'quantize':
        model = quantize(prepared(args[1]), read_ranges(args[2], whole), set(args[4:]))
        onnx.checker.check_model(model)
        onnx.save(model, args[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

#!/usr/bin/python3
# Writes a tiny privacy model into the folder given: a token-classification graph with the
# inputs and output the worker expects (logits are a table lookup by token id, stored in
# model_int8.onnx_data) and a byte-level BPE tokenizer.json with 40,003 tokens.
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]


def bytes_to_unicode():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


B = bytes_to_unicode()
vocab = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3}
for b in range(256):
    vocab.setdefault(B[b], len(vocab))
merges = []


def word(text):
    """Adds merges so that `text` (bytes mapped) becomes one token; returns its id."""
    chars = [B[b] for b in text.encode("utf-8")]
    cur = chars[0]
    for c in chars[1:]:
        merges.append(cur + " " + c)
        cur = cur + c
        vocab.setdefault(cur, len(vocab))
    return vocab[cur]


alice = word(" Alice")
smith = word(" Smith")
bob = word(" Bob")
while len(vocab) < 40003:
    vocab["<filler_%d>" % len(vocab)] = len(vocab)

labels = 21
table = np.zeros((len(vocab), labels), dtype=np.float32)
table[:, 0] = 10.0
for tid, label in ((alice, 19), (bob, 19), (smith, 20)):
    table[tid, 0] = 0.0
    table[tid, label] = 10.0

ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "L"])
mask = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "L"])
types = helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, [1, "L"])
logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "L", labels])
nodes = [
    helper.make_node("Gather", ["table", "input_ids"], ["looked_up"], axis=0),
    # mask - mask + types is all zeros for a proper request; it keeps both inputs in the graph.
    helper.make_node("Sub", ["attention_mask", "attention_mask"], ["zero"]),
    helper.make_node("Add", ["zero", "token_type_ids"], ["offset_i"]),
    helper.make_node("Cast", ["offset_i"], ["offset_f"], to=TensorProto.FLOAT),
    helper.make_node("Unsqueeze", ["offset_f", "axis2"], ["offset"]),
    helper.make_node("Add", ["looked_up", "offset"], ["logits"]),
]
graph = helper.make_graph(
    nodes, "privacy", [ids, mask, types], [logits],
    initializer=[numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.save_model(model, out + "/model_int8.onnx", save_as_external_data=True, all_tensors_to_one_file=True,
                location="model_int8.onnx_data", size_threshold=1024)

tokenizer = {
    "version": "1.0",
    "truncation": None,
    "padding": None,
    "added_tokens": [
        {"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
         "special": True} for t, i in (("<s>", 0), ("<pad>", 1), ("</s>", 2), ("<unk>", 3))
    ],
    "normalizer": None,
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
    "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
    "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
    "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
              "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
              "merges": merges},
}
with open(out + "/tokenizer.json", "w", encoding="utf-8") as f:
    json.dump(tokenizer, f, ensure_ascii=False)

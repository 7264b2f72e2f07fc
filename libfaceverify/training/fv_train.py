#!/usr/bin/python3
"""Trains the face verification network on crops written by fv_dataset.

The network is built from the engine's own parameter stream, so the float
network computes what the fixed-point one computes: the same layers, wiring,
kernels, strides, pads and channel counts, and each convolution's out_q sets
the range its output must keep. The feature is the whole-plane mean of the
last Concat, exactly the vector the similarity compares. Training uses a
cosine-margin softmax over one learned centre per identity; the centres are
dropped at export. Batch normalisation sits between a convolution and its
PReLU while the float phase runs and is folded into the convolution before
the last phase, which puts the quantisation in the loop (weights on their
record's grid, outputs on their out_q grid and clamped, gradients straight
through). The export is the float network in the engine's model format.

Python's standard library and torch (Debian's python3-torch) only.
"""

import argparse
import hashlib
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

RECORD = 8 + 96 * 96 * 3
HELD_OUT = 1000000
INPUT, CONVOLUTION, PRELU, POOLING, SPLIT, CONCAT = 16, 6, 23, 21, 33, 5
PARAM_COUNT = {INPUT: 3, CONVOLUTION: 7, PRELU: 1, POOLING: 5, SPLIT: 0, CONCAT: 0}


# ---------------------------------------------------------------- the stream

def parse_params(data):
    """The layers of a parameter stream (memory form)."""
    words = struct.unpack("<%di" % (len(data) // 4), data[: len(data) // 4 * 4])
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(words):
            raise ValueError("parameter stream too short")
        out = words[pos: pos + n]
        pos += n
        return list(out)

    layer_count, blob_count = take(2)
    layers = []
    for _ in range(layer_count):
        kind, n_in, n_out = take(3)
        if kind not in PARAM_COUNT:
            raise ValueError("layer type %d is not one the face network uses" % kind)
        layers.append({"type": kind, "inputs": take(n_in), "outputs": take(n_out),
                       "params": take(PARAM_COUNT[kind])})
    if pos * 4 != len(data):
        raise ValueError("bytes after the last layer of the parameter stream")
    return layers, blob_count


def weight_grid(m):
    """The (q, mult) of a weight record whose largest magnitude is m: the
    smallest step mult / 2^q (q 12..15, mult 3..5) that still holds m."""
    best = None
    for q in range(12, 16):
        for mult in range(3, 6):
            step = mult / 2.0 ** q
            if 32767 * step >= m and (best is None or step < best[0]):
                best = (step, q, mult)
    if best is None:
        best = (5 / 2.0 ** 12, 12, 5)
    return best[1], best[2]


def bias_q(m):
    for q in range(14, 6, -1):
        if 32767 / 2.0 ** q >= m:
            return q
    return 7


def round_away(x):
    return torch.sign(x) * torch.floor(torch.abs(x) + 0.5)


def ste(x, y):
    """y in the forward pass, the gradient of x in the backward pass."""
    return x + (y - x).detach()


# ---------------------------------------------------------------- the network

class FaceNet(torch.nn.Module):
    def __init__(self, layers, blob_count, batch_norm=True):
        super().__init__()
        self.layers = layers
        self.blob_count = blob_count
        self.convs = torch.nn.ModuleList()
        self.norms = torch.nn.ModuleList()
        self.slopes = torch.nn.ParameterList()
        self.conv_of_layer, self.prelu_of_layer = {}, {}
        self.out_q = []
        self.first_conv = []
        channels = {}
        for i, l in enumerate(layers):
            p = l["params"]
            if l["type"] == INPUT:
                channels[l["outputs"][0]] = p[0]
            elif l["type"] == CONVOLUTION:
                n, k, dil, stride, pad, _, q = p
                c_in = channels[l["inputs"][0]]
                conv = torch.nn.Conv2d(c_in, n, k, stride=stride, padding=pad, dilation=dil, bias=True)
                self.conv_of_layer[i] = len(self.convs)
                self.first_conv.append(len(self.convs) == 0)
                self.convs.append(conv)
                self.norms.append(torch.nn.BatchNorm2d(n) if batch_norm else torch.nn.Identity())
                self.out_q.append(q)
                channels[l["outputs"][0]] = n
            elif l["type"] == PRELU:
                self.prelu_of_layer[i] = len(self.slopes)
                self.slopes.append(torch.nn.Parameter(torch.full((p[0],), 0.25)))
                channels[l["outputs"][0]] = channels[l["inputs"][0]]
            elif l["type"] == CONCAT:
                channels[l["outputs"][0]] = sum(channels[b] for b in l["inputs"])
            else:
                for b in l["outputs"]:
                    channels[b] = channels[l["inputs"][0]]
        self.quantised = False
        # With quantisation in the loop: outputs beyond this share of their
        # bound are summed here (in bounds, per crop) for the loss to pay.
        self.excess_from = None
        self.excess = None
        self.folded = not batch_norm

    def snapped_slope(self, j):
        s = self.slopes[j]
        return ste(s, torch.clamp(torch.round(s * 128), -127, 127) / 128)

    def conv_weights(self, c):
        conv = self.convs[c]
        w, b = conv.weight, conv.bias
        if not self.quantised:
            return w, b
        if self.first_conv[c]:
            q, mult, bq = 13, 3, 14
        else:
            q, mult = weight_grid(float(w.detach().abs().max()))
            bq = bias_q(float(b.detach().abs().max()))
        step = mult / 2.0 ** q
        wq = torch.clamp(round_away(w / step), -32768, 32767) * step
        bqv = torch.clamp(round_away(b * 2.0 ** bq), -32768, 32767) / 2.0 ** bq
        return ste(w, wq), ste(b, bqv)

    def forward(self, x, observe=None):
        blobs = {}
        out = None
        for i, l in enumerate(self.layers):
            kind, p = l["type"], l["params"]
            if kind == INPUT:
                out = x
            elif kind == CONVOLUTION:
                c = self.conv_of_layer[i]
                w, b = self.conv_weights(c)
                conv = self.convs[c]
                out = F.conv2d(blobs[l["inputs"][0]], w, b, conv.stride, conv.padding, conv.dilation)
                if not self.folded:
                    out = self.norms[c](out)
                if observe is not None:
                    observe(c, out)
                if self.quantised:
                    q = self.out_q[c]
                    bound = 32768.0 / 2 ** q
                    if self.excess_from is not None:
                        over = F.relu(out.abs() - self.excess_from * bound).sum() / (bound * out.shape[0])
                        self.excess = over if self.excess is None else self.excess + over
                    grid = torch.clamp(torch.floor(out * 2 ** q + 0.5), -32768, 32767) / 2 ** q
                    out = ste(torch.clamp(out, -bound, bound), grid)
            elif kind == PRELU:
                # One fused kernel each way: a select and a multiply cost
                # more than the convolutions on this CPU.
                out = F.prelu(blobs[l["inputs"][0]], self.snapped_slope(self.prelu_of_layer[i]))
            elif kind == POOLING:
                v = blobs[l["inputs"][0]]
                if p[4]:
                    out = v.mean(dim=(2, 3)) if p[0] == 1 else v.amax(dim=(2, 3))
                else:
                    out = F.max_pool2d(v, p[1], p[2], p[3], ceil_mode=True)
            elif kind == SPLIT:
                for b in l["outputs"]:
                    blobs[b] = blobs[l["inputs"][0]]
                continue
            elif kind == CONCAT:
                out = torch.cat([blobs[b] for b in l["inputs"]], dim=1)
            blobs[l["outputs"][0]] = out
        return out.reshape(out.shape[0], -1)

    # The convolutions that read what convolution c writes, with the channel
    # offset at which c's output enters each of them.
    def consumers(self):
        readers = {}
        for i, l in enumerate(self.layers):
            for b in l["inputs"]:
                readers.setdefault(b, []).append(i)
        result = {c: [] for c in range(len(self.convs))}

        def walk(blob, c, offset):
            for r in readers.get(blob, []):
                l = self.layers[r]
                if l["type"] == CONVOLUTION:
                    result[c].append((self.conv_of_layer[r], offset))
                elif l["type"] == CONCAT:
                    off = 0
                    for b in l["inputs"]:
                        if b == blob:
                            break
                        off += self.channels_of(b)
                    walk(l["outputs"][0], c, offset + off)
                else:
                    for b in l["outputs"]:
                        walk(b, c, offset)

        for i, l in enumerate(self.layers):
            if l["type"] == CONVOLUTION:
                walk(l["outputs"][0], self.conv_of_layer[i], 0)
        return result

    def channels_of(self, blob):
        for i, l in enumerate(self.layers):
            if blob in l["outputs"]:
                if l["type"] == CONVOLUTION:
                    return self.convs[self.conv_of_layer[i]].out_channels
                if l["type"] == CONCAT:
                    return sum(self.channels_of(b) for b in l["inputs"])
                return self.channels_of(l["inputs"][0])
        raise KeyError(blob)

    def feature_convs(self):
        """The convolutions whose outputs reach the feature without passing
        another convolution: they must share one factor."""
        feeds = self.consumers()
        return [c for c, rs in feeds.items() if not rs]

    @torch.no_grad()
    def unfold_batch_norm(self, x, log=None):
        """The inverse of folding, for going on training from a folded
        network: each convolution's output is first brought to unit spread
        per channel by positive rescaling (its readers take the inverse, so
        nothing changes), then a batch normalisation that reproduces the
        measured mean and spread is put behind it. The network computes what
        it computed, but trains like one that had its normalisation all along,
        instead of with layers whose scales differ by thousands."""
        if not self.folded:
            return
        feeds = self.consumers()
        last = set(self.feature_convs())
        stats = {}

        def measure(k, out):
            stats[k] = (out.mean(dim=(0, 2, 3)), out.std(dim=(0, 2, 3)))

        self.quantised = False
        self.forward(x, observe=measure)
        factors = {}
        for c in range(len(self.convs)):
            sd = stats[c][1]
            if c in last:
                # Feature channels keep their ratios: only a common factor
                # leaves the cosine alone.
                a = torch.full_like(sd, 1.0 / max(float(sd.mean()), 1e-12))
            else:
                a = torch.where(sd > 1e-6, 1.0 / sd.clamp_min(1e-6), torch.ones_like(sd))
            factors[c] = a
        for c, a in factors.items():
            self.convs[c].weight.mul_(a.view(-1, 1, 1, 1))
            self.convs[c].bias.mul_(a)
            n = self.convs[c].out_channels
            for r, off in feeds[c]:
                self.convs[r].weight[:, off: off + n].div_(a.view(1, -1, 1, 1))
        for c, bn in enumerate(self.norms):
            mean, sd = stats[c][0] * factors[c], stats[c][1] * factors[c]
            bn.reset_parameters()
            bn.running_mean.copy_(mean)
            bn.running_var.copy_(sd * sd)
            bn.weight.copy_(torch.sqrt(sd * sd + bn.eps))
            bn.bias.copy_(mean)
        self.folded = False
        if log is not None:
            log("batch normalisation restored behind %d convolutions" % len(self.convs))

    @torch.no_grad()
    def fold_batch_norm(self):
        if self.folded:
            return
        for conv, bn in zip(self.convs, self.norms):
            scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
            conv.weight.mul_(scale.view(-1, 1, 1, 1))
            conv.bias.copy_((conv.bias - bn.running_mean) * scale + bn.bias)
        self.folded = True

    @torch.no_grad()
    def rescale(self, x, fill=0.3, feature_fill=0.14, log=None):
        """Positive rescaling, layer by layer: each convolution's largest
        output on x lands at `fill` of its bound (well inside it: the
        engine's 32-bit sums of the first blocks wrap above half the bound)
        and its biases stay within their records' ±256; its readers divide
        their weights of those channels by the same factor.

        The last block's common factor is placed by the 99.9th percentile of
        its outputs instead, at `feature_fill` of the bound. The feature is a
        mean over the plane on a grid of 1/64 whose values are mostly a few
        steps of that grid, so its rounding, not any convolution's, is what
        parts the int16 feature from the float one. Those outputs are sparse
        with a long tail (the largest of 96 crops varies twofold from one
        sample to the next, their 99.9th percentile little), their sums
        cannot wrap, and a rare peak clamped at the bound costs the cosine far
        less than a coarser grid costs every crop."""
        feeds = self.consumers()
        last = self.feature_convs()
        done = set()
        for c in range(len(self.convs)):
            if c in done:
                continue
            group = last if c in last else [c]
            seen = {}

            def measure(k, out):
                v = out.abs().flatten()
                seen[k] = float(v.kthvalue(max(1, int(0.999 * v.numel())))[0]) if k in last else float(v.max())

            self.forward(x, observe=measure)
            peaks = [seen[g] for g in group]
            bound = 32768.0 / 2 ** self.out_q[c]
            if self.first_conv[c]:
                # The first convolution's records are fixed: keep its weights
                # within 12 and its biases within 2.
                a = fill * bound / max(peaks)
                wmax = float(self.convs[c].weight.abs().max())
                bmax = float(self.convs[c].bias.abs().max())
                a = min(a, 11.9 / max(wmax, 1e-12), 1.99 / max(bmax, 1e-12))
            else:
                f = feature_fill if c in last else fill
                a = min(f * 32768.0 / 2 ** self.out_q[g] / p for g, p in zip(group, peaks))
                for g in group:
                    bmax = float(self.convs[g].bias.abs().max())
                    a = min(a, 255.0 / max(bmax, 1e-12))
            for g in group:
                self.convs[g].weight.mul_(a)
                self.convs[g].bias.mul_(a)
                n = self.convs[g].out_channels
                for r, off in feeds[g]:
                    self.convs[r].weight[:, off: off + n].div_(a)
                done.add(g)
            if log is not None:
                log("rescale conv %d by %.4g (peak %.4g of bound %.4g)" % (c, a, max(peaks), bound))

    @torch.no_grad()
    def load_exported(self, path):
        """The inverse of export: a folded network from a float weight file."""
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        for i, l in enumerate(self.layers):
            if l["type"] == CONVOLUTION:
                conv = self.convs[self.conv_of_layer[i]]
                for t in (conv.weight, conv.bias):
                    size, kind, count = struct.unpack_from("<iii", data, pos)
                    if kind != 0 or count != t.numel() or size != 12 + 4 * count:
                        raise ValueError("%s: not a float network of this parameter stream" % path)
                    t.copy_(torch.from_numpy(np.frombuffer(data, "<f4", count, pos + 12).copy()).view(t.shape))
                    pos += size
            elif l["type"] == PRELU:
                s = self.slopes[self.prelu_of_layer[i]]
                if pos + 4 * s.numel() > len(data):
                    raise ValueError("%s: too short" % path)
                s.copy_(torch.from_numpy(np.frombuffer(data, "<f4", s.numel(), pos).copy()))
                pos += 4 * s.numel()
        if pos != len(data):
            raise ValueError("%s: bytes after the last layer" % path)
        self.folded = True
        self.quantised = False

    @torch.no_grad()
    def export(self, path):
        out = bytearray()
        for i, l in enumerate(self.layers):
            if l["type"] == CONVOLUTION:
                conv = self.convs[self.conv_of_layer[i]]
                for t in (conv.weight, conv.bias):
                    v = t.detach().to(torch.float32).reshape(-1).numpy().astype("<f4")
                    out += struct.pack("<iii", 12 + 4 * v.size, 0, v.size) + v.tobytes()
            elif l["type"] == PRELU:
                s = self.slopes[self.prelu_of_layer[i]].detach()
                s = (torch.clamp(torch.round(s * 128), -127, 127) / 128).to(torch.float32).numpy().astype("<f4")
                out += s.tobytes()
        with open(path + ".tmp", "wb") as f:
            f.write(out)
        os.replace(path + ".tmp", path)


# ---------------------------------------------------------------- data

def load_records(paths, first_held_out=HELD_OUT):
    arrays = []
    for p in paths:
        raw = np.fromfile(p, dtype=np.uint8)
        if raw.size % RECORD:
            raise ValueError("%s: not a whole number of records" % p)
        arrays.append(raw.reshape(-1, RECORD))
    data = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
    ids = data[:, :4].copy().view("<i4").reshape(-1)
    if (ids >= first_held_out).any() or (ids < 0).any():
        raise ValueError("held-out identities in the training data")
    crops = data[:, 8:]
    return ids, crops


def calibration_rows(gen, rows, n):
    """The training crops that place each layer's range."""
    return gen.choice(rows, size=min(n, len(rows)), replace=False)


def batch_tensor(crops, index):
    x = torch.from_numpy(crops[index].view(np.int8).astype(np.float32))
    # Channels last is the layout the CPU's convolutions work in: without it
    # every convolution reorders its input and its gradient.
    return (x.view(-1, 3, 96, 96) / 64.0).contiguous(memory_format=torch.channels_last)


def verification_figures(features, ids):
    f = F.normalize(features, dim=1)
    sim = (f @ f.t()).numpy()
    same = ids[:, None] == ids[None, :]
    upper = np.triu(np.ones_like(same, dtype=bool), 1)
    g, im = sim[same & upper], sim[~same & upper]
    d = (g.mean() - im.mean()) / math.sqrt((g.var() + im.var()) / 2)
    thresholds = np.sort(np.concatenate([g, im]))
    best = 1.0
    for t in thresholds[:: max(1, len(thresholds) // 2000)]:
        frr, far = (g < t).mean(), (im >= t).mean()
        best = min(best, max(frr, far))
    return float(d), float(best), float(g.mean()), float(im.mean())


# ---------------------------------------------------------------- training

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--params", required=True, help="the parameter stream (face_net.param.bin)")
    ap.add_argument("--data", required=True, action="append", help="fv_dataset output (repeatable)")
    ap.add_argument("--validation-from", type=int, required=True,
                    help="identities from here on are validation only")
    ap.add_argument("--out", required=True, help="the float weights to write")
    ap.add_argument("--checkpoint", help="where training keeps its state (required unless --rescale)")
    ap.add_argument("--rescale", metavar="FLOAT_FILE",
                    help="no training: place the ranges of this exported network anew (as an export would) and "
                         "write it to --out")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--init-from", help="start from the network of this checkpoint (of another run or data set): "
                    "its weights, new centres, a new schedule")
    ap.add_argument("--minutes", type=float, default=0, help="stop (with a checkpoint) after this long")
    ap.add_argument("--steps", type=int, default=20000)
    ap.add_argument("--quant-steps", type=int, default=3000, help="the last steps, quantisation in the loop")
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--margin", type=float, default=0.25)
    ap.add_argument("--scale", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--log-every", type=int, default=50)
    ap.add_argument("--checkpoint-minutes", type=float, default=10)
    ap.add_argument("--report", help="training report to write at the end")
    ap.add_argument("--flip", action="store_true",
                    help="mirror half of each batch: an identity has few renders, and a face seen from the "
                         "other side is still that face")
    ap.add_argument("--calibration", type=int, default=96, help="training crops that place each layer's range")
    ap.add_argument("--feature-fill", type=float, default=0.14,
                    help="where the last block's 99.9th percentile lands, as a share of its bound")
    ap.add_argument("--excess-penalty", type=float, default=0,
                    help="with quantisation in the loop, the loss's weight on outputs beyond --excess-from "
                         "of their bound")
    ap.add_argument("--excess-from", type=float, default=0.5)
    args = ap.parse_args()
    if not args.rescale and not args.checkpoint:
        ap.error("--checkpoint is required for training")

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    started = time.time()
    log = lambda s: print("[%7.1fs] %s" % (time.time() - started, s), flush=True)

    with open(args.params, "rb") as f:
        layers, blob_count = parse_params(f.read())
    ids, crops = load_records(args.data)
    train_rows = np.nonzero(ids < args.validation_from)[0]
    val_rows = np.nonzero(ids >= args.validation_from)[0]
    classes = np.unique(ids[train_rows])
    label_of = {int(c): k for k, c in enumerate(classes)}
    labels = np.array([label_of.get(int(i), -1) for i in ids], dtype=np.int64)
    log("%d training renders of %d identities, %d validation renders of %d identities" % (
        len(train_rows), len(classes), len(val_rows), len(np.unique(ids[val_rows]))))

    net = FaceNet(layers, blob_count)
    if args.rescale:
        # The same network for the cosine (one factor on the feature at most),
        # with its ranges placed by this trainer's rule: weights of an earlier
        # export follow a later rule without training again.
        net.load_exported(args.rescale)
        net.eval()
        gen = np.random.Generator(np.random.PCG64(args.seed))
        calib = batch_tensor(crops, np.sort(calibration_rows(gen, train_rows, args.calibration)))
        net.rescale(calib, feature_fill=args.feature_fill, log=log)
        net.export(args.out)
        log("%s rescaled into %s (sha256 %s)" % (args.rescale, args.out, sha256(args.out)))
        return 0
    feature_size = sum(net.convs[c].out_channels for c in net.feature_convs())
    centres = torch.nn.Parameter(torch.randn(len(classes), feature_size) * 0.01)
    params = list(net.parameters()) + [centres]
    opt = torch.optim.Adam(params, lr=args.lr)
    state = {"step": 0, "seen": 0, "phase": "float", "elapsed": 0.0, "losses": []}
    gen = np.random.Generator(np.random.PCG64(args.seed))

    net.to(memory_format=torch.channels_last)
    if args.init_from and not (args.resume and os.path.exists(args.checkpoint)):
        ck = torch.load(args.init_from)
        # A checkpoint in its last phase holds a folded network: its
        # normalisations are already inside the convolutions.
        net.folded = ck["state"]["phase"] == "quant"
        net.load_state_dict(ck["net"])
        net.eval()
        calib = batch_tensor(crops, np.sort(gen.choice(train_rows, size=min(256, len(train_rows)), replace=False)))
        net.unfold_batch_norm(calib, log=log)
        same_data = [os.path.basename(d) for d in ck["args"]["data"]] == [os.path.basename(d) for d in args.data]
        if same_data and ck["centres"].shape == centres.shape:
            centres.data.copy_(ck["centres"])
            origin = "its centres"
        else:
            # Each identity's centre starts at the mean direction of its
            # renders' features: random centres would pull the trained layers
            # apart before they had learned anything of the new identities.
            per_id = {}
            for r in gen.permutation(train_rows):
                lst = per_id.setdefault(int(labels[r]), [])
                if len(lst) < 2:
                    lst.append(r)
            rows = np.sort(np.concatenate([np.array(v) for v in per_id.values()]))
            with torch.no_grad():
                feats = torch.cat([F.normalize(net(batch_tensor(crops, rows[i: i + 256])), dim=1)
                                   for i in range(0, len(rows), 256)])
                sums = torch.zeros_like(centres).index_add_(0, torch.from_numpy(labels[rows]), feats)
                centres.data.copy_(F.normalize(sums, dim=1))
            origin = "centres from %d renders" % len(rows)
        log("started from %s (its step %d, %s phase); %s" % (
            args.init_from, ck["state"]["step"], ck["state"]["phase"], origin))
        opt = torch.optim.Adam(list(net.parameters()) + [centres], lr=args.lr)

    if args.resume and os.path.exists(args.checkpoint):
        ck = torch.load(args.checkpoint)
        if ck["state"]["phase"] == "quant":
            net.fold_batch_norm()
            net.quantised = True
        net.load_state_dict(ck["net"])
        centres.data.copy_(ck["centres"])
        opt = torch.optim.Adam(list(net.parameters()) + [centres], lr=args.lr)
        opt.load_state_dict(ck["opt"])
        state = ck["state"]
        gen.bit_generator.state = ck["rng"]
        torch.set_rng_state(ck["torch_rng"])
        log("resumed at step %d (%s phase)" % (state["step"], state["phase"]))

    def save_checkpoint():
        state["elapsed"] += time.time() - run_start
        ck = {"net": net.state_dict(), "centres": centres.data, "opt": opt.state_dict(), "state": state,
              "rng": gen.bit_generator.state, "torch_rng": torch.get_rng_state(), "args": vars(args)}
        torch.save(ck, args.checkpoint + ".tmp")
        os.replace(args.checkpoint + ".tmp", args.checkpoint)
        log("checkpoint at step %d" % state["step"])
        return time.time()

    def enter_quant_phase():
        nonlocal opt
        net.eval()
        net.fold_batch_norm()
        calib = batch_tensor(crops, calibration_rows(gen, train_rows, args.calibration))
        net.rescale(calib, feature_fill=args.feature_fill, log=log)
        net.quantised = True
        opt = torch.optim.Adam(list(net.parameters()) + [centres], lr=args.lr * 0.05)
        state["phase"] = "quant"
        log("quantisation in the loop from step %d" % state["step"])

    run_start = time.time()
    last_save = run_start
    order, pos = None, 0
    float_steps = args.steps - args.quant_steps
    while state["step"] < args.steps:
        if state["phase"] == "float" and state["step"] >= float_steps:
            enter_quant_phase()
        if order is None or pos + args.batch > len(order):
            order, pos = gen.permutation(train_rows), 0
        rows = np.sort(order[pos: pos + args.batch])
        pos += args.batch
        x = batch_tensor(crops, rows)
        if args.flip:
            mirrored = torch.from_numpy(gen.random(len(rows)) < 0.5)
            x[mirrored] = x[mirrored].flip(3)
        y = torch.from_numpy(labels[rows])
        net.train(state["phase"] == "float")
        net.excess = None
        net.excess_from = args.excess_from if args.excess_penalty > 0 else None
        feat = net(x)
        cos = F.normalize(feat, dim=1) @ F.normalize(centres, dim=1).t()
        logits = args.scale * (cos - args.margin * F.one_hot(y, len(classes)))
        loss = F.cross_entropy(logits, y)
        if net.excess is not None:
            # A clamped output parts the int16 feature from the float one on
            # that crop, and the clamp's own gradient is zero: only this
            # term teaches the network to keep its rare peaks inside.
            loss = loss + args.excess_penalty * net.excess
        net.excess_from = None
        # Learning rate: cosine decay within each phase.
        if state["phase"] == "float":
            frac, base = state["step"] / max(1, float_steps), args.lr
        else:
            frac, base = (state["step"] - float_steps) / max(1, args.quant_steps), args.lr * 0.05
        for g in opt.param_groups:
            g["lr"] = base * 0.5 * (1 + math.cos(math.pi * min(1.0, frac)))
        opt.zero_grad()
        loss.backward()
        opt.step()
        with torch.no_grad():
            for s in net.slopes:
                s.clamp_(-127 / 128, 127 / 128)
        state["step"] += 1
        state["seen"] += len(rows)
        state["losses"].append(float(loss))
        if state["step"] % args.log_every == 0:
            recent = state["losses"][-args.log_every:]
            log("step %d loss %.4f lr %.2e" % (state["step"], sum(recent) / len(recent), opt.param_groups[0]["lr"]))
        now = time.time()
        if now - last_save >= args.checkpoint_minutes * 60:
            last_save = save_checkpoint()
            run_start = last_save
        if args.minutes and now - started >= args.minutes * 60:
            save_checkpoint()
            log("stopped after %.1f minutes at step %d of %d; --resume continues" % (
                args.minutes, state["step"], args.steps))
            return 3

    # The end: a checkpoint of the trained (unfolded) state, then fold,
    # rescale on training crops, export and validate.
    save_checkpoint()
    net.eval()
    net.fold_batch_norm()
    net.quantised = False
    calib = batch_tensor(crops, np.sort(calibration_rows(gen, train_rows, args.calibration)))
    net.rescale(calib, feature_fill=args.feature_fill, log=log)
    net.export(args.out)
    with torch.no_grad():
        feats = torch.cat([net(batch_tensor(crops, val_rows[i: i + 256])) for i in range(0, len(val_rows), 256)])
    d, eer, gm, im = verification_figures(feats, ids[val_rows]) if len(val_rows) else (0, 1, 0, 0)
    log("validation (float, exported): d' %.3f, equal error rate %.2f%%, genuine mean %.4f, impostor mean %.4f" % (
        d, 100 * eer, gm, im))
    if args.report:
        with open(args.report, "w") as f:
            f.write("trainer: %s\n" % " ".join(sys.argv))
            f.write("torch %s, %d threads, deterministic algorithms on, seed %d\n" % (
                torch.__version__, args.threads, args.seed))
            f.write("training identities %d..%d (%d), validation identities %d..%d (%d)\n" % (
                int(ids[train_rows].min()), int(ids[train_rows].max()), len(classes),
                int(ids[val_rows].min()) if len(val_rows) else -1, int(ids[val_rows].max()) if len(val_rows) else -1,
                len(np.unique(ids[val_rows]))))
            f.write("data: %s\n" % ", ".join("%s (sha256 %s)" % (os.path.basename(p), sha256(p)) for p in args.data))
            f.write("steps %d (quantisation in the loop for the last %d), batch %d, renders seen %d\n" % (
                state["step"], args.quant_steps, args.batch, state["seen"]))
            f.write("training time %.1f minutes over all runs\n" % (state["elapsed"] / 60))
            f.write("final loss %.4f (mean of the last %d steps)\n" % (
                sum(state["losses"][-200:]) / max(1, len(state["losses"][-200:])), len(state["losses"][-200:])))
            f.write("validation (float, exported weights, %d renders): d' %.3f, equal error rate %.2f%%, "
                    "genuine mean %.4f, impostor mean %.4f\n" % (len(val_rows), d, 100 * eer, gm, im))
            f.write("%s  %s\n" % (sha256(args.out), os.path.basename(args.out)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

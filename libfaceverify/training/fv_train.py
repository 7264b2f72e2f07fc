#!/usr/bin/env -S --block-signal=INT /usr/bin/python3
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

The operating points that matter are set by the impostor tail, so the
trainer can make each batch hard: identities in groups of a few renders,
half of them beside their sibling (fv_dataset --siblings) or the identity
whose centre is nearest, with the batch's hardest genuine against hardest
impostor pair added to the loss; and it can vary each crop the way callers'
frames vary (--augment). Each run records its stage (command, time, loss,
validation curve and figures) in its checkpoint, and a run that goes on from
it reports every stage of the plan.

Python's standard library and torch (Debian's python3-torch) only.
"""

import os
import sys

# The tools' shared modules are read from the source tree, which the trainer
# leaves as it found it (no __pycache__).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "python"))
import program_start  # noqa: E402

if __name__ == "__main__":
    # First: an interrupt ends the run without a traceback, and a line of
    # the log lost on standard output ends it at once.
    program_start.start()

import argparse  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import time  # noqa: E402

from run_files import RunFiles, WriteFailed, handle_interrupts  # noqa: E402

RECORD = 8 + 96 * 96 * 3
# fv_dataset --siblings records identity i's sibling as this plus i.
SIBLING_BASE = 500000
INPUT, CONVOLUTION, PRELU, POOLING, SPLIT, CONCAT = 16, 6, 23, 21, 33, 5
PARAM_COUNT = {INPUT: 3, CONVOLUTION: 7, PRELU: 1, POOLING: 5, SPLIT: 0, CONCAT: 0}

# The largest files the trainer reads, so that an endless one (/dev/zero) or
# a huge one is refused rather than read. A parameter stream as the tools
# take it (libfaceverify/tools/stream_files.h): 65,536 layers, the
# engine's most, of 256 bytes each.
PARAM_STREAM_MAX = 65536 * 256
# The data sets are held in memory whole: more than any machine this trains
# on holds.
DATA_MAX = 256 << 30
# A checkpoint: the centres of at most a million people (512 float32 each)
# with the optimiser's two moments, the network's few million values and
# the run's record; 8 GiB hold it.
CHECKPOINT_MAX = 8 << 30


def file_problem(path, regular=False):
    """Why the trainer cannot read path, or None when it can: missing,
    unreadable, a folder, empty, or (regular) not a regular file. What is
    not a regular file is never opened here: a FIFO would wait for its
    writer, and a read would take what the trainer reads later."""
    closed = program_start.closed_input(path)
    if closed:
        return closed
    try:
        st = os.stat(path)
    except OSError as e:
        return program_start.read_error(path, e)
    if stat.S_ISDIR(st.st_mode):
        return "%s: is a folder, not a file" % path
    if not stat.S_ISREG(st.st_mode):
        return "%s: not a regular file, which the trainer reads by its size" % path if regular else None
    try:
        open(path, "rb").close()
    except OSError as e:
        return program_start.read_error(path, e)
    if st.st_size == 0:
        return "%s: empty" % path
    return None


def too_large(path, most, kind):
    return "%s: more than %d bytes, larger than any %s can be" % (path, most, kind)


def input_file(path):
    """A file the trainer reads whole, no further than its format's largest
    size (argparse's type)."""
    why = file_problem(path)
    if why:
        raise argparse.ArgumentTypeError(why)
    return path


def sized_file(most, kind):
    """argparse's type of a file the trainer reads by its name (numpy, torch):
    a regular file of at most most bytes."""
    def take(path):
        why = file_problem(path, regular=True)
        if not why and os.stat(path).st_size > most:
            why = too_large(path, most, kind)
        if why:
            raise argparse.ArgumentTypeError(why)
        return path
    return take


def output_file(path):
    """A file the trainer writes: a folder there would only fail at the end."""
    if os.path.isdir(path):
        raise argparse.ArgumentTypeError("%s: is a folder, not a file" % path)
    return path


def read_bounded(path, most, kind):
    """The file's bytes, read no further than one past most; raises
    ValueError with the line's text when it holds more."""
    try:
        with open(path, "rb") as f:
            data = f.read(most + 1)
    except OSError as e:
        raise ValueError(program_start.read_error(path, e))
    if len(data) > most:
        raise ValueError(too_large(path, most, kind))
    return data


# The forms every tool of the project takes a number in: a whole number in
# decimal (a minus sign where its range has room) or as 0x...; a real one in
# decimal with a fraction or an exponent as wanted, finite. Never a plus sign
# in front, a blank, an underscore or a word (inf, nan).
WHOLE = re.compile(r"-?[0-9]+|0[xX][0-9a-fA-F]+")
REAL = re.compile(r"-?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?")


def number(kind, lo, hi=None, more_than=False):
    """argparse's type of a number from lo to hi, or of lo or more without hi
    (more than lo with more_than), refused as the project's tools refuse one:
    '"TEXT" is not LO to HI'."""
    if hi is None:
        span = "a %s of %s or more" % ("whole number" if kind is int else "number", lo)
    else:
        span = ("more than %s and at most %s" if more_than else "%s to %s") % (lo, hi)

    def take(text):
        v = None
        if kind is int and WHOLE.fullmatch(text):
            v = int(text, 16 if text[:2] in ("0x", "0X") else 10)
        elif kind is float and REAL.fullmatch(text):
            v = float(text)
        if (v is None or (kind is float and not math.isfinite(v)) or v < lo or (more_than and v == lo)
                or (hi is not None and v > hi)):
            raise argparse.ArgumentTypeError('"%s" is not %s' % (text, span))
        return v
    return take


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


def input_channels(layers):
    """Each layer's count of input channels (its first input's; 0 for an
    Input), as the blobs carry them through the stream."""
    channels, first = {}, []
    for l in layers:
        first.append(channels[l["inputs"][0]] if l["inputs"] else 0)
        if l["type"] in (INPUT, CONVOLUTION):
            out = [l["params"][0]]
        elif l["type"] == CONCAT:
            out = [sum(channels[b] for b in l["inputs"])]
        else:
            out = [first[-1]] * len(l["outputs"])
        channels.update(zip(l["outputs"], out))
    return first


def float_weights_bytes(layers):
    """The size of the float weights of this parameter stream (what export
    writes): per convolution a float32 weight record and a float32 bias
    record of 12-byte headers, per PReLU its raw float32 slopes."""
    size = 0
    for l, c_in in zip(layers, input_channels(layers)):
        if l["type"] == CONVOLUTION:
            n, k = l["params"][0], l["params"][1]
            size += 12 + 4 * n * c_in * k * k + 12 + 4 * n
        elif l["type"] == PRELU:
            size += 4 * l["params"][0]
    return size


# Identities are numbered from 0; from here on they are held out.
HELD_OUT = 1000000


class Arguments(argparse.ArgumentParser):
    """Refusals on one line that names the option (the tools' convention)."""

    def error(self, message):
        self.exit(2, f"fv_train: {message}\n")


def arguments():
    """The command line, checked whole before any work: each number within
    its range and each file the trainer reads or writes, so that a zero, a
    folder or a missing file is one line and not a traceback minutes (or
    hours) into a run."""
    ap = Arguments(prog="fv_train.py", description=__doc__.split("\n")[0])
    # Counts of steps, crops and renders are 1 or more (0 where it turns a
    # feature off; two renders make a genuine pair); rates, weights, margins
    # and minutes 0 or more; shares of a batch or of a bound 0 to 1 (the
    # feature's fill above 0: the ranges are divided by it); seeds what numpy
    # and torch take; threads as the other tools of the road take them.
    ap.add_argument("--params", type=input_file, required=True, help="the parameter stream (face_net.param.bin)")
    ap.add_argument("--data", type=sized_file(DATA_MAX, "data set"), required=True, action="append",
                    help="fv_dataset output (repeatable)")
    ap.add_argument("--validation-from", type=number(int, 1, HELD_OUT - 1), required=True,
                    help="identities from here on are validation only")
    ap.add_argument("--out", type=output_file, help="the float weights to write (required unless --measure)")
    ap.add_argument("--checkpoint", type=output_file,
                    help="where training keeps its state (required unless --rescale or --measure)")
    ap.add_argument("--rescale", type=input_file, metavar="FLOAT_FILE",
                    help="no training: place the ranges of this exported network anew (as an export would) and "
                         "write it to --out")
    ap.add_argument("--measure", type=input_file, metavar="FLOAT_FILE",
                    help="no training: this exported network's figures on the validation identities and on as many "
                         "training identities, --validate-renders renders each")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--init-from", type=sized_file(CHECKPOINT_MAX, "checkpoint"),
                    help="start from the network of this checkpoint (of another run or data set): "
                    "its weights, new centres, a new schedule")
    ap.add_argument("--minutes", type=number(float, 0), default=0, help="stop (with a checkpoint) after this long")
    ap.add_argument("--steps", type=number(int, 1), default=20000)
    ap.add_argument("--quant-steps", type=number(int, 0), default=3000, help="the last steps, quantisation in the loop")
    ap.add_argument("--batch", type=number(int, 1), default=64)
    ap.add_argument("--lr", type=number(float, 0), default=2e-3)
    ap.add_argument("--margin", type=number(float, 0), default=0.25)
    ap.add_argument("--scale", type=number(float, 0), default=30.0)
    ap.add_argument("--seed", type=number(int, 0, 2 ** 64 - 1), default=1)
    ap.add_argument("--threads", type=number(int, 1, 64), default=2)
    ap.add_argument("--log-every", type=number(int, 1), default=50)
    ap.add_argument("--checkpoint-minutes", type=number(float, 0), default=10)
    ap.add_argument("--report", type=output_file, help="training report to write at the end")
    ap.add_argument("--flip", action="store_true",
                    help="mirror half of each batch: an identity has few renders, and a face seen from the "
                         "other side is still that face")
    ap.add_argument("--calibration", type=number(int, 1), default=96,
                    help="training crops that place each layer's range")
    ap.add_argument("--feature-fill", type=number(float, 0, 1, more_than=True), default=0.14,
                    help="where the last block's 99.9th percentile lands, as a share of its bound")
    ap.add_argument("--excess-penalty", type=number(float, 0), default=0,
                    help="with quantisation in the loop, the loss's weight on outputs beyond --excess-from "
                         "of their bound")
    ap.add_argument("--excess-from", type=number(float, 0, 1), default=0.5)
    ap.add_argument("--augment", action="store_true",
                    help="vary each crop's placement, light, sharpness and noise and hide a patch of some (augment)")
    ap.add_argument("--augment-share", type=number(float, 0, 1), default=1.0,
                    help="the share of each batch that --augment varies; the rest trains on crops as they come")
    ap.add_argument("--per-identity", type=number(int, 0), default=0,
                    help="batches of this many renders of each identity, half of the identities paired with a "
                         "hard partner (sibling or nearest centre); 0: batches drawn from all renders at random")
    ap.add_argument("--nearest-every", type=number(int, 1), default=100,
                    help="steps between refreshes of the nearest centres")
    ap.add_argument("--hard-weight", type=number(float, 0), default=0,
                    help="the loss's weight on the batch's hardest genuine against hardest impostor pair")
    ap.add_argument("--hard-margin", type=number(float, 0), default=0.3)
    ap.add_argument("--validate-every", type=number(int, 0), default=0,
                    help="steps between validation figures of the training curve (0: at the end only)")
    ap.add_argument("--validate-renders", type=number(int, 2), default=6,
                    help="renders of each validation identity in the curve's figures")
    ap.add_argument("--budget-minutes", type=number(float, 0), default=0,
                    help="the float phase's schedule runs on time instead of steps: its learning rate decays "
                         "over this many minutes of training, then the quantised phase (if any) follows; "
                         "--steps caps it")
    ap.add_argument("--warmup", type=number(int, 0), default=0,
                    help="the float phase's learning rate rises linearly over its first steps: a trained network "
                         "going on under a fresh optimiser is not shaken apart by its first full-size steps")
    ap.add_argument("--centres-first", type=number(int, 0), default=0,
                    help="the first steps train the centres alone (at ten times --lr) while the network stays as "
                         "it came: new centres that do not yet fit its features would otherwise pull it apart")
    ap.add_argument("--stage-note", default="", help="a line on this stage for the report")
    args, unknown = ap.parse_known_args()
    if unknown:
        ap.error(("unknown option " if unknown[0].startswith("-") else "unexpected argument ") + unknown[0])
    if not args.rescale and not args.measure and not args.checkpoint:
        ap.error("--checkpoint is required for training")
    if (args.rescale or not args.measure) and not args.out:
        ap.error("--out is required unless --measure")
    resuming = bool(args.resume and args.checkpoint and os.path.exists(args.checkpoint))
    if resuming:
        try:
            sized_file(CHECKPOINT_MAX, "checkpoint")(args.checkpoint)
        except argparse.ArgumentTypeError as e:
            ap.error("argument --checkpoint: %s" % e)
    files = Files()
    try:
        files.read(args)
    except ValueError as e:
        ap.error(str(e))
    refused = files.declare(args, resuming)
    if refused:
        ap.exit(refused[0], "fv_train: %s\n" % refused[1])
    return args, files


class Files:
    """What the command line names, read and declared before any work: the
    parameter stream's layers, the float network to rescale or measure, the
    data sets' sizes, and the run's outputs (their numbers in run)."""

    def __init__(self):
        self.layers, self.blob_count, self.exported, self.data_sizes = None, 0, None, []
        self.run = RunFiles()
        self.out = self.checkpoint = self.report = None

    def read(self, args):
        """Raises ValueError with the line's text."""
        params = read_bounded(args.params, PARAM_STREAM_MAX, "parameter stream")
        try:
            self.layers, self.blob_count = parse_params(params)
            size = float_weights_bytes(self.layers)
        except (ValueError, KeyError, IndexError) as e:
            raise ValueError("%s: not a parameter stream of the face network's layers (%s)" % (args.params, e))
        exported = args.rescale or args.measure
        if exported:
            self.exported = read_bounded(exported, size, "float weights of %s" % os.path.basename(args.params))
            if len(self.exported) != size:
                raise ValueError("%s: %d bytes, where float weights of %s have %d" % (
                    exported, len(self.exported), args.params, size))
        # The data sets of fv_dataset: a whole number of records each.
        self.data_sizes = [os.stat(p).st_size for p in args.data]
        for p, n in zip(args.data, self.data_sizes):
            if n % RECORD:
                raise ValueError("%s: %d bytes, not a whole number of %d-byte records of fv_dataset" % (
                    p, n, RECORD))

    def declare(self, args, resuming):
        """None, or (status, text) of the refusal of files that are one, or
        of an output that cannot be written."""
        run = self.run
        run.input(args.params, "parameter stream")
        for p in args.data:
            run.input(p, "data set")
        for p in (args.rescale, args.measure):
            if p:
                run.input(p, "float weights")
        for p in (args.init_from, args.checkpoint if resuming else None):
            if p:
                run.input(p, "checkpoint")
        # --rescale goes first where --measure is given too.
        if args.rescale or not args.measure:
            self.out = run.output(args.out, "float weights")
        if not args.measure and not args.rescale:
            self.checkpoint = run.output(args.checkpoint, "checkpoint")
            if args.report:
                self.report = run.output(args.report, "training report")
        return run.check()


if __name__ == "__main__":
    # From the start: an interrupt, while the packages load too, ends the
    # run without a traceback and removes whatever it was writing.
    handle_interrupts()
    # Answered before numpy and torch load: a wrong command line is told at
    # once, also where they are not installed.
    ARGS, FILES = program_start.call("fv_train", arguments)

try:
    import numpy as np
    import torch
    import torch.nn.functional as F
except ImportError as missing:
    print(f"fv_train: {missing.name} is not installed (libfaceverify/training/install_torch.sh installs it)",
          file=sys.stderr)
    sys.exit(2)

# ---------------------------------------------------------------- the stream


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
        for i, (l, c_in) in enumerate(zip(layers, input_channels(layers))):
            p = l["params"]
            if l["type"] == CONVOLUTION:
                n, k, dil, stride, pad, _, q = p
                conv = torch.nn.Conv2d(c_in, n, k, stride=stride, padding=pad, dilation=dil, bias=True)
                self.conv_of_layer[i] = len(self.convs)
                self.first_conv.append(len(self.convs) == 0)
                self.convs.append(conv)
                self.norms.append(torch.nn.BatchNorm2d(n) if batch_norm else torch.nn.Identity())
                self.out_q.append(q)
            elif l["type"] == PRELU:
                self.prelu_of_layer[i] = len(self.slopes)
                self.slopes.append(torch.nn.Parameter(torch.full((p[0],), 0.25)))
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
    def load_exported(self, data, path):
        """The inverse of export: a folded network from a float weight file's
        bytes (path names it in the refusals)."""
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
    def export(self):
        """The float weight file's bytes."""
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
        return bytes(out)


# ---------------------------------------------------------------- data

def load_records(paths, sizes, first_held_out=HELD_OUT):
    """The data sets' identities and crops, each file read no further than
    the size it was checked at."""
    arrays = []
    for p, size in zip(paths, sizes):
        raw = np.fromfile(p, dtype=np.uint8, count=size)
        if raw.size != size:
            raise ValueError("%s: shorter than when the run began" % p)
        arrays.append(raw.reshape(-1, RECORD))
    data = np.concatenate(arrays) if len(arrays) > 1 else arrays[0]
    ids = data[:, :4].copy().view("<i4").reshape(-1)
    if (ids >= first_held_out).any() or (ids < 0).any():
        raise ValueError("held-out identities in the training data")
    crops = data[:, 8:]
    return ids, crops


def owners(ids):
    """The identity each record is split by: a sibling (recorded from
    SIBLING_BASE on) goes with the identity it was drawn close to, so that no
    validation identity's look-alike is trained on."""
    return np.where(ids >= SIBLING_BASE, ids - SIBLING_BASE, ids)


def calibration_rows(gen, rows, n):
    """The training crops that place each layer's range."""
    return gen.choice(rows, size=min(n, len(rows)), replace=False)


def batch_tensor(crops, index):
    x = torch.from_numpy(crops[index].view(np.int8).astype(np.float32))
    # Channels last is the layout the CPU's convolutions work in: without it
    # every convolution reorders its input and its gradient.
    return (x.view(-1, 3, 96, 96) / 64.0).contiguous(memory_format=torch.channels_last)


@torch.no_grad()
def features(net, crops, rows):
    """The network's features of these records, in batches of 256."""
    return torch.cat([net(batch_tensor(crops, rows[i: i + 256])) for i in range(0, len(rows), 256)])


def first_renders(rows, ids, k):
    """The first k of each person's records among rows (a person's records
    lie together)."""
    if not len(rows):
        return rows
    return np.sort(np.concatenate([g[:k] for g in np.split(rows, np.nonzero(np.diff(ids[rows]))[0] + 1)]))


def augment(x, gen):
    """What a caller's frames vary beyond the renders, drawn per crop: the
    crop's placement (a detector's points are a few pixels off: shift, scale
    and turn), light (gain, offset, gamma, a colour cast), lens or motion
    blur, sensor noise and an occluding patch. The result is on the input's
    own grid, (pixel - 128) >> 1 over 64, as the library prepares it."""
    n = x.shape[0]

    def u(lo, hi):
        return torch.from_numpy(gen.uniform(lo, hi, n).astype(np.float32))

    def chance(p):
        return torch.from_numpy(gen.random(n) < p)

    angle = u(-4, 4) * (math.pi / 180)
    scale = 1 + u(-0.06, 0.06)
    tx, ty = u(-3, 3) * (2 / 96), u(-3, 3) * (2 / 96)
    cos, sin = scale * torch.cos(angle), scale * torch.sin(angle)
    theta = torch.stack([torch.stack([cos, -sin, tx], 1), torch.stack([sin, cos, ty], 1)], 1)
    grid = F.affine_grid(theta, [n, 3, 96, 96], align_corners=False)
    x = F.grid_sample(x.contiguous(), grid, mode="bilinear", padding_mode="border", align_corners=False)

    p = ((x * 128 + 128.5) / 255).clamp(0, 1)  # back to pixel light, 0..1
    gamma = torch.exp(u(-0.4, 0.4)).view(n, 1, 1, 1)
    gain = u(0.6, 1.35).view(n, 1, 1, 1)
    cast = 1 + torch.from_numpy(gen.uniform(-0.08, 0.08, (n, 3)).astype(np.float32)).view(n, 3, 1, 1)
    offset = u(-0.15, 0.15).view(n, 1, 1, 1)
    p = (p.clamp_min(1e-4) ** gamma * gain * cast + offset).clamp(0, 1)

    # One grouped convolution blurs every crop with its own Gaussian; a
    # crop left sharp gets a unit kernel.
    sigma = torch.where(chance(0.4), u(0.5, 1.6), torch.zeros(n))
    r = torch.arange(-2, 3, dtype=torch.float32)
    k1 = torch.exp(-(r.view(1, 5) ** 2) / (2 * sigma.clamp_min(1e-3).view(n, 1) ** 2))
    k1 = k1 / k1.sum(1, keepdim=True)
    k2 = (k1.view(n, 5, 1) * k1.view(n, 1, 5)).repeat_interleave(3, 0).view(3 * n, 1, 5, 5)
    p = F.conv2d(F.pad(p.reshape(1, 3 * n, 96, 96), (2, 2, 2, 2), mode="replicate"), k2, groups=3 * n)
    p = p.view(n, 3, 96, 96)

    noise = torch.where(chance(0.5), u(0.005, 0.035), torch.zeros(n)).view(n, 1, 1, 1)
    p = p + noise * torch.randn(p.shape)

    # An occluder: a patch of one colour, 12 to 40 pixels a side.
    hide = chance(0.25)
    w, h = u(12, 40), u(12, 40)
    x0, y0 = u(0, 1) * (96 - w), u(0, 1) * (96 - h)
    xs = torch.arange(96, dtype=torch.float32)
    inside = (((xs.view(1, 1, 96) >= x0.view(n, 1, 1)) & (xs.view(1, 1, 96) < (x0 + w).view(n, 1, 1))) &
              ((xs.view(1, 96, 1) >= y0.view(n, 1, 1)) & (xs.view(1, 96, 1) < (y0 + h).view(n, 1, 1))))
    inside = (inside & hide.view(n, 1, 1)).unsqueeze(1)
    colour = torch.from_numpy(gen.random((n, 3)).astype(np.float32)).view(n, 3, 1, 1)
    p = torch.where(inside, colour.expand(n, 3, 96, 96), p)

    pixel = torch.round(p.clamp(0, 1) * 255)
    x = torch.floor((pixel - 128) / 2) / 64
    return x.contiguous(memory_format=torch.channels_last)


class HardBatches:
    """Batches of `per_identity` renders of each of batch / per_identity
    training identities: half of them drawn at random, each with a hard
    partner, its sibling where it has one in training (half of the time),
    else the identity whose centre lies nearest to its own. The partners put
    the look-alikes an ordinary batch almost never holds side by side."""

    def __init__(self, labels, train_rows, ids, gen, per_identity):
        self.gen = gen
        self.k = per_identity
        train_labels = labels[train_rows]
        order = np.argsort(train_labels, kind="stable")
        sorted_rows = train_rows[order]
        bounds = np.searchsorted(train_labels[order], np.arange(labels.max() + 2))
        self.rows_of = [sorted_rows[bounds[c]: bounds[c + 1]] for c in range(labels.max() + 1)]
        label_of_id = {int(i): int(l) for i, l in zip(ids[train_rows], train_labels)}
        self.sibling = np.full(labels.max() + 1, -1, dtype=np.int64)
        for i, l in label_of_id.items():
            other = i + SIBLING_BASE if i < SIBLING_BASE else i - SIBLING_BASE
            self.sibling[l] = label_of_id.get(other, -1)
        self.nearest = None

    @torch.no_grad()
    def refresh(self, centres):
        c = F.normalize(centres.detach(), dim=1)
        nearest = []
        for i in range(0, len(c), 1024):
            s = c[i: i + 1024] @ c.t()
            s[torch.arange(s.shape[0]), torch.arange(i, i + s.shape[0])] = -2
            nearest.append(s.argmax(1))
        self.nearest = torch.cat(nearest).numpy()

    def batch(self, size):
        p = max(2, size // self.k)
        chosen = []
        for a in self.gen.choice(len(self.rows_of), size=p, replace=False):
            if len(chosen) >= p:
                break
            if a in chosen:
                continue
            chosen.append(int(a))
            s = self.sibling[a]
            partner = s if s >= 0 and self.gen.random() < 0.5 else self.nearest[a]
            if len(chosen) < p and partner not in chosen:
                chosen.append(int(partner))
        rows = [self.gen.choice(self.rows_of[c], size=self.k, replace=len(self.rows_of[c]) < self.k) for c in chosen]
        return np.sort(np.concatenate(rows))


def batch_hard(feat, y, margin):
    """Each crop's least similar render of its own identity against its most
    similar render of another, in the batch: the impostor tail that the
    operating points at low false accept rates are set by."""
    f = F.normalize(feat, dim=1)
    s = f @ f.t()
    same = y.view(-1, 1) == y.view(1, -1)
    own = same & ~torch.eye(len(y), dtype=torch.bool)
    pos = s.masked_fill(~own, 2.0).min(1)[0]
    neg = s.masked_fill(same, -2.0).max(1)[0]
    valid = own.any(1)
    return (F.relu(neg - pos + margin) * valid).sum() / valid.sum().clamp_min(1)


def verification_figures(features, ids):
    """d', equal error rate, false reject rate at a false accept rate of 1 %,
    the mean genuine and impostor similarity, and the equal error rate of
    the sibling pairs (NaN without them)."""
    f = F.normalize(features, dim=1)
    sim = (f @ f.t()).numpy()
    same = ids[:, None] == ids[None, :]
    kin = owners(ids)[:, None] == owners(ids)[None, :]
    upper = np.triu(np.ones_like(same, dtype=bool), 1)
    g, im, sib = sim[same & upper], sim[~same & upper], sim[kin & ~same & upper]

    def eer(g, im):
        thresholds = np.sort(np.concatenate([g, im]))
        best = 1.0
        for t in thresholds[:: max(1, len(thresholds) // 2000)]:
            best = min(best, max((g < t).mean(), (im >= t).mean()))
        return float(best)

    d = (g.mean() - im.mean()) / math.sqrt((g.var() + im.var()) / 2)
    frr1 = float((g < np.quantile(im, 0.99)).mean())
    return {"d": float(d), "eer": eer(g, im), "frr1": frr1, "genuine": float(g.mean()), "impostor": float(im.mean()),
            "sibling_eer": eer(g, sib) if len(sib) else float("nan")}


def figures_text(v):
    text = "d' %.3f, equal error rate %.2f%%, FRR at FAR 1%% %.2f%%, genuine mean %.4f, impostor mean %.4f" % (
        v["d"], 100 * v["eer"], 100 * v["frr1"], v["genuine"], v["impostor"])
    if not math.isnan(v["sibling_eer"]):
        text += ", sibling equal error rate %.2f%%" % (100 * v["sibling_eer"])
    return text


# ---------------------------------------------------------------- training

def sha256(data):
    return hashlib.sha256(data).hexdigest()


def report_text(stages, args, ids, train_rows, val_rows, classes, weights):
    """Every stage of the plan, each with its own figures, and the plan's
    total time; the last line names the exported weights (their bytes).
    Each stage's record was made by the run that trained it and travels in
    its checkpoint: no stage's figures are copied from another's log."""
    lines = ["torch %s, deterministic algorithms on, seed %d" % (torch.__version__, args.seed),
             "this stage's training identities %d..%d and their siblings (%d people), validation identities "
             "%d.. and their siblings (%d people)" % (
                 int(owners(ids[train_rows]).min()), int(owners(ids[train_rows]).max()), classes,
                 args.validation_from, len(np.unique(ids[val_rows])))]
    for k, st in enumerate(stages):
        lines.append("stage %d%s" % (k + 1, ": " + st["note"] if st["note"] else ""))
        lines.append("  %s" % st["command"])
        lines.append("  data: %s; %d threads" % (", ".join(st["data"]), st["threads"]))
        lines.append("  steps %d (quantisation in the loop for the last %d), batch %d, renders seen %d, "
                     "%.1f minutes" % (st["steps"], st["quant_steps"], st["batch"], st["seen"], st["minutes"]))
        lines.append("  final loss %.4f (mean of the last %d steps)" % (st["final_loss"], st["final_of"]))
        if st["validation"] is not None:
            lines.append("  validation (float, exported weights, %d renders): %s" % (
                st["validation_renders"], figures_text(st["validation"])))
        if st["curve"]:
            lines.append("  curve (%d validation renders a person):" % st.get("curve_renders", args.validate_renders))
            lines.append("      step  phase      loss      d'     EER  FRR@1%  sibling EER")
            for c in st["curve"]:
                lines.append("    %6d  %-5s  %8.4f  %6.3f  %5.2f%%  %5.2f%%  %s" % (
                    c["step"], c["phase"], c["loss"], c["d"], 100 * c["eer"], 100 * c["frr1"],
                    "-" if math.isnan(c["sibling_eer"]) else "%5.2f%%" % (100 * c["sibling_eer"])))
    lines.append("total training time of the plan: %.1f minutes (%d stages)" % (
        sum(st["minutes"] for st in stages), len(stages)))
    lines.append("%s  %s" % (sha256(weights), os.path.basename(args.out)))
    return "\n".join(lines) + "\n"


def main(args, files):
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    torch.use_deterministic_algorithms(True)
    started = time.time()
    lines = files.run.lines()  # standard error when --out is standard output
    log = lambda s: print("[%7.1fs] %s" % (time.time() - started, s), file=lines, flush=True)

    layers, blob_count = files.layers, files.blob_count
    ids, crops = load_records(args.data, files.data_sizes)
    train_rows = np.nonzero(owners(ids) < args.validation_from)[0]
    val_rows = np.nonzero(owners(ids) >= args.validation_from)[0]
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
        net.load_exported(files.exported, args.rescale)
        net.eval()
        gen = np.random.Generator(np.random.PCG64(args.seed))
        calib = batch_tensor(crops, np.sort(calibration_rows(gen, train_rows, args.calibration)))
        net.rescale(calib, feature_fill=args.feature_fill, log=log)
        weights = net.export()
        files.run.write(files.out, lambda f: f.write(weights))
        files.run.finish()
        log("%s rescaled into %s (sha256 %s)" % (args.rescale, args.out, sha256(weights)))
        return 0
    if args.measure:
        # The people the network was trained on against people it never saw,
        # the same count and renders each: a network no better on its own
        # training people is short of fit, not of data.
        net.load_exported(files.exported, args.measure)
        net.eval()
        people = np.unique(owners(ids[val_rows]))
        seen = np.unique(owners(ids[train_rows]))[: len(people)]
        for name, rows in (("validation", val_rows), ("training", train_rows[np.isin(owners(ids[train_rows]), seen)])):
            rows = first_renders(rows, ids, args.validate_renders)
            print("%s identities (%d people and their siblings, %d renders): %s" % (
                name, len(people), len(rows), figures_text(verification_figures(features(net, crops, rows), ids[rows]))),
                flush=True)
        return 0
    feature_size = sum(net.convs[c].out_channels for c in net.feature_convs())
    centres = torch.nn.Parameter(torch.randn(len(classes), feature_size) * 0.01)
    params = list(net.parameters()) + [centres]
    opt = torch.optim.Adam(params, lr=args.lr)
    # "stages": what each earlier run that this one goes on from did (its
    # command, steps, time, loss and validation figures), carried through
    # --init-from so that the report tells the whole plan; "curve": this
    # run's periodic validation.
    state = {"step": 0, "seen": 0, "phase": "float", "elapsed": 0.0, "losses": [], "curve": [], "stages": []}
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
                feats = F.normalize(features(net, crops, rows), dim=1)
                sums = torch.zeros_like(centres).index_add_(0, torch.from_numpy(labels[rows]), feats)
                centres.data.copy_(F.normalize(sums, dim=1))
            origin = "centres from %d renders" % len(rows)
        state["stages"] = list(ck["state"].get("stages", []))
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
        state.setdefault("curve", [])
        state.setdefault("stages", [])
        gen.bit_generator.state = ck["rng"]
        torch.set_rng_state(ck["torch_rng"])
        log("resumed at step %d (%s phase)" % (state["step"], state["phase"]))

    def save_checkpoint():
        state["elapsed"] += time.time() - run_start
        ck = {"net": net.state_dict(), "centres": centres.data, "opt": opt.state_dict(), "state": state,
              "rng": gen.bit_generator.state, "torch_rng": torch.get_rng_state(), "args": vars(args)}
        files.run.replace(files.checkpoint, lambda f: torch.save(ck, f))
        log("checkpoint at step %d" % state["step"])
        return time.time()

    @torch.no_grad()
    def clean_statistics():
        """Batch normalisation's running statistics measured anew on crops
        as they come, before they are folded: with --augment they follow
        the varied crops, whose light and sharpness the folded network
        would otherwise expect of every frame."""
        if not args.augment or net.folded:
            return
        norms = [m for m in net.norms if isinstance(m, torch.nn.BatchNorm2d)]
        for m in norms:
            m.reset_running_stats()
            m.momentum = None  # a plain mean over the batches below
        net.train()
        rows = gen.choice(train_rows, size=min(len(train_rows), 32 * args.batch), replace=False)
        for i in range(0, len(rows), args.batch):
            net(batch_tensor(crops, np.sort(rows[i: i + args.batch])))
        for m in norms:
            m.momentum = 0.1
        net.eval()
        log("batch normalisation statistics measured on %d crops as they come" % len(rows))

    def enter_quant_phase():
        nonlocal opt
        net.eval()
        clean_statistics()
        net.fold_batch_norm()
        calib = batch_tensor(crops, calibration_rows(gen, train_rows, args.calibration))
        net.rescale(calib, feature_fill=args.feature_fill, log=log)
        net.quantised = True
        opt = torch.optim.Adam(list(net.parameters()) + [centres], lr=args.lr * 0.05)
        state["phase"] = "quant"
        log("quantisation in the loop from step %d" % state["step"])

    # The curve's validation crops: the first renders of each validation
    # identity (and of its sibling), the same at every point.
    curve_rows = first_renders(val_rows, ids, args.validate_renders)

    def validate(rows):
        was_training = net.training
        net.eval()
        feats = features(net, crops, rows)
        net.train(was_training)
        return verification_figures(feats, ids[rows])

    sampler = HardBatches(labels, train_rows, ids, gen, args.per_identity) if args.per_identity > 0 else None

    if args.validate_every and len(curve_rows) and state["step"] == 0:
        v = validate(curve_rows)
        v.update(step=0, loss=float("nan"), phase=state["phase"])
        state["curve"].append(v)
        log("curve: step 0 (the start) %s" % figures_text(v))

    run_start = time.time()
    last_save = run_start
    order, pos = None, 0
    float_steps = args.steps - args.quant_steps
    if "budget_steps" in state:
        float_steps = state["budget_steps"]
        args.steps = float_steps + args.quant_steps
    def budget_used():
        return (state["elapsed"] + time.time() - run_start) / (60 * args.budget_minutes)

    while state["step"] < args.steps:
        if args.budget_minutes and state["phase"] == "float" and budget_used() >= 1:
            # A busy machine sets how many steps fit: the float phase ends
            # here, with its learning rate decayed, and the steps are what
            # it made.
            float_steps = state["step"]
            args.steps = float_steps + args.quant_steps
            state["budget_steps"] = float_steps
            log("float phase's budget of %.1f minutes spent at step %d" % (args.budget_minutes, float_steps))
            if state["step"] >= args.steps:
                break
        if state["phase"] == "float" and state["step"] >= float_steps:
            enter_quant_phase()
        if sampler is not None:
            if sampler.nearest is None or state["step"] % args.nearest_every == 0:
                sampler.refresh(centres)
            rows = sampler.batch(args.batch)
        else:
            if order is None or pos + args.batch > len(order):
                order, pos = gen.permutation(train_rows), 0
            rows = np.sort(order[pos: pos + args.batch])
            pos += args.batch
        x = batch_tensor(crops, rows)
        if args.flip:
            mirrored = torch.from_numpy(gen.random(len(rows)) < 0.5)
            x[mirrored] = x[mirrored].flip(3)
        if args.augment:
            varied = torch.from_numpy(gen.random(len(rows)) < args.augment_share)
            if bool(varied.any()):
                x[varied] = augment(x[varied], gen)
        y = torch.from_numpy(labels[rows])
        net.train(state["phase"] == "float")
        net.excess = None
        net.excess_from = args.excess_from if args.excess_penalty > 0 else None
        feat = net(x)
        cos = F.normalize(feat, dim=1) @ F.normalize(centres, dim=1).t()
        logits = args.scale * (cos - args.margin * F.one_hot(y, len(classes)))
        loss = F.cross_entropy(logits, y)
        if args.hard_weight > 0:
            loss = loss + args.hard_weight * batch_hard(feat, y, args.hard_margin)
        if net.excess is not None:
            # A clamped output parts the int16 feature from the float one on
            # that crop, and the clamp's own gradient is zero: only this
            # term teaches the network to keep its rare peaks inside.
            loss = loss + args.excess_penalty * net.excess
        net.excess_from = None
        # Learning rate: cosine decay within each phase.
        if state["phase"] == "float":
            frac, base = state["step"] / max(1, float_steps), args.lr
            if args.budget_minutes:
                frac = max(frac, budget_used())
        else:
            frac, base = (state["step"] - float_steps) / max(1, args.quant_steps), args.lr * 0.05
        rate = base * 0.5 * (1 + math.cos(math.pi * min(1.0, frac)))
        centres_only = state["phase"] == "float" and state["step"] < args.centres_first
        if centres_only:
            rate = 10 * args.lr
        elif state["phase"] == "float" and state["step"] - args.centres_first < args.warmup:
            rate *= (state["step"] - args.centres_first + 1) / args.warmup
        for g in opt.param_groups:
            g["lr"] = rate
        opt.zero_grad()
        loss.backward()
        if centres_only:
            # No gradient, no step: the optimiser leaves these untouched.
            for p in net.parameters():
                p.grad = None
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
        if args.validate_every and len(curve_rows) and state["step"] % args.validate_every == 0:
            recent = state["losses"][-args.validate_every:]
            v = validate(curve_rows)
            v.update(step=state["step"], loss=sum(recent) / len(recent), phase=state["phase"])
            state["curve"].append(v)
            log("curve: step %d loss %.4f %s" % (state["step"], v["loss"], figures_text(v)))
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
    clean_statistics()
    net.fold_batch_norm()
    net.quantised = False
    calib = batch_tensor(crops, np.sort(calibration_rows(gen, train_rows, args.calibration)))
    net.rescale(calib, feature_fill=args.feature_fill, log=log)
    weights = net.export()
    v = validate(val_rows) if len(val_rows) else None
    if v is not None:
        log("validation (float, exported): %s" % figures_text(v))
    recent = state["losses"][-200:]
    state["stages"].append({
        # Paths shortened to their names, the outputs not yet written (the
        # report) too: the report is read beside other trees.
        "command": " ".join(os.path.basename(a) if os.path.exists(a) or (
            os.sep in a and os.path.isdir(os.path.dirname(a))) else a for a in sys.argv),
        "note": args.stage_note, "curve_renders": args.validate_renders,
        "data": [os.path.basename(p) for p in args.data], "threads": args.threads,
        "steps": state["step"], "quant_steps": args.quant_steps, "batch": args.batch, "seen": state["seen"],
        "minutes": state["elapsed"] / 60, "final_loss": sum(recent) / max(1, len(recent)), "final_of": len(recent),
        "validation": v, "validation_renders": len(val_rows), "curve": state["curve"]})
    # The next stage that goes on from this checkpoint carries this one's
    # record; the checkpoint was written before the record existed. The
    # weights, the report and the checkpoint with the record are put in
    # place together: an interrupt or a failure leaves all three as they
    # were.
    ck = torch.load(args.checkpoint)
    ck["state"]["stages"] = state["stages"]
    files.run.write(files.checkpoint, lambda f: torch.save(ck, f))
    files.run.write(files.out, lambda f: f.write(weights))
    if args.report:
        text = report_text(state["stages"], args, ids, train_rows, val_rows, len(classes), weights)
        files.run.write(files.report, lambda f: f.write(text.encode()))
    files.run.finish()
    return 0


def train(args, files):
    """main's status, or 1 after the line of an output it could not write."""
    try:
        return main(args, files)
    except WriteFailed as failed:
        print("fv_train: %s" % failed, file=sys.stderr)
        return 1


if __name__ == "__main__":
    program_start.run("fv_train", train, ARGS, FILES)

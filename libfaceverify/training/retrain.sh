#!/bin/sh
# The whole road from renders to the committed face verification model:
#   retrain.sh BUILD_DIR [--full] [--minutes N] [--resume] [--from CKPT] [--threads N]
#       data set, training, export, quantiser, accuracy harness; rewrites
#       libfaceverify/models/fv_float_weights.bin, fv_weights.bin, their
#       .sha256, training_report.txt, quantisation_report.txt and the
#       accuracy baselines. With --minutes the training stops after N minutes
#       with a checkpoint (exit 3); run again with --resume to go on. --from
#       starts from the network of another run's checkpoint (new centres, a
#       new schedule) instead of from random weights.
#   retrain.sh BUILD_DIR --toy
#       about a minute on 20 identities, to check the road: the loss falls.
#       Writes into BUILD_DIR only.
# BUILD_DIR is a Release build tree with fv_dataset, fv_quantise and
# fv_accuracy built. Needs python3-torch (install_torch.sh). Never run by CI.
set -e
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
MODELS=$ROOT/libfaceverify/models
BASELINE=$ROOT/libfaceverify/tests/support/accuracy_baseline
PY=/usr/bin/python3

[ $# -ge 1 ] || { echo "usage: retrain.sh BUILD_DIR [--toy | --full | --minutes N | --resume | --from CKPT | --threads N]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
shift
TOY=0 FULL=0 MINUTES=0 RESUME= FROM= THREADS=2
while [ $# -gt 0 ]; do
  case "$1" in
    --toy) TOY=1 ;;
    --full) FULL=1 ;;
    --minutes) MINUTES=$2; shift ;;
    --resume) RESUME=--resume ;;
    --from) FROM=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
    --threads) THREADS=$2; shift ;;
    *) echo "retrain.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

DATASET=$BUILD/libfaceverify/training/fv_dataset
QUANTISE=$BUILD/libfaceverify/training/fv_quantise
ACCURACY=$BUILD/libfaceverify/tests/support/fv_accuracy
for tool in "$DATASET" "$QUANTISE" "$ACCURACY"; do
  [ -x "$tool" ] || { echo "retrain.sh: $tool is not built" >&2; exit 2; }
done
"$PY" -c 'import torch' 2>/dev/null || { echo "retrain.sh: no torch; run install_torch.sh" >&2; exit 2; }

WORK=$BUILD/fv_training
mkdir -p "$WORK"

if [ "$TOY" = 1 ]; then
  "$DATASET" --identities 0..19 --renders 0..7 --seed 7 --threads "$THREADS" --out "$WORK/toy.bin"
  "$PY" "$HERE/fv_train.py" --params "$MODELS/face_net.param.bin" --data "$WORK/toy.bin" \
    --validation-from 16 --out "$WORK/toy_float_weights.bin" --checkpoint "$WORK/toy.ckpt" \
    --steps 60 --quant-steps 10 --batch 16 --lr 3e-3 --log-every 5 --calibration 32 --threads "$THREADS" \
    --report "$WORK/toy_report.txt"
  "$QUANTISE" --float "$WORK/toy_float_weights.bin" --out "$WORK/toy_weights.bin"
  echo "toy road done: $WORK/toy_float_weights.bin, $WORK/toy_weights.bin"
  exit 0
fi

# The committed run's plan: identities 0..1999, 12 renders each, seed 1;
# 1900..1999 validate only; 2,400 steps of 64 crops at peak 5e-4, half of
# each batch mirrored, the last 240 with the quantisation in the loop, where
# outputs beyond half their bound cost the loss (--excess-penalty: a clamped
# output parts the int16 feature from the float one). About 30 minutes on 3
# threads of a quiet 8-core machine. The committed run is this plan without
# the penalty --from the run before it, then 200 steps with quantisation in
# the loop and the penalty (see training_report.txt); its checkpoint, that of
# the last stage, is a start for --from. --full: identities 0..3999 (1.3 GB
# of crops), 3800..3999 validating, 8,000 steps (about 100 minutes on 3
# threads; over several sessions with --minutes and --resume). Both peak at
# 5e-4: at 2e-3 the network fits its training identities several times worse
# and its features crowd into a few directions.
if [ "$FULL" = 1 ]; then
  IDS=0..3999 RENDERS=0..11 SEED=1 VALIDATION=3800 STEPS=8000 QUANT_STEPS=1000 LR=5e-4 CKPT=fv_train_full.ckpt
else
  IDS=0..1999 RENDERS=0..11 SEED=1 VALIDATION=1900 STEPS=2400 QUANT_STEPS=240 LR=5e-4 CKPT=fv_train.ckpt
fi
DATA=$WORK/train_${IDS}_r${RENDERS}_s${SEED}.bin
DATA_CMD="fv_dataset --identities $IDS --renders $RENDERS --seed $SEED --threads $THREADS --out $(basename "$DATA")"
if [ ! -s "$DATA" ]; then
  "$DATASET" --identities $IDS --renders $RENDERS --seed $SEED --threads "$THREADS" --out "$DATA.tmp"
  mv "$DATA.tmp" "$DATA"
fi
# The trainer's own status, not tee's: a run stopped by --minutes must not
# go on to export weights it has not written.
set +e
{
  "$PY" "$HERE/fv_train.py" --params "$MODELS/face_net.param.bin" --data "$DATA" --validation-from $VALIDATION \
    --out "$WORK/fv_float_weights.bin" --checkpoint "$WORK/$CKPT" --threads "$THREADS" \
    --steps $STEPS --quant-steps $QUANT_STEPS --batch 64 --lr $LR --margin 0.2 --flip --excess-penalty 2 --log-every 20 \
    --minutes "$MINUTES" $RESUME ${FROM:+--init-from "$FROM"} --report "$WORK/training_report.txt" 2>&1
  echo $? > "$WORK/train.status"
} | tee -a "$WORK/train.log"
STATUS=$(cat "$WORK/train.status")
set -e
[ "$STATUS" = 0 ] || { echo "retrain.sh: training stopped ($STATUS); run again with --resume" >&2; exit "$STATUS"; }

cp "$WORK/fv_float_weights.bin" "$MODELS/fv_float_weights.bin"
"$QUANTISE" --float "$MODELS/fv_float_weights.bin" --out "$MODELS/fv_weights.bin" \
  --report "$MODELS/quantisation_report.txt"
(cd "$MODELS" && sha256sum fv_weights.bin > fv_weights.bin.sha256 &&
  sha256sum fv_float_weights.bin > fv_float_weights.bin.sha256)
{
  echo "data set: $DATA_CMD"
  cat "$WORK/training_report.txt"
  echo "quantiser: fv_quantise --float fv_float_weights.bin --out fv_weights.bin --report quantisation_report.txt"
  (cd "$MODELS" && sha256sum fv_weights.bin)
} > "$MODELS/training_report.txt"

# The baselines measure the weights the library is built with: rebuild first.
cmake --build "$BUILD" --target face_verify_jni fv_accuracy
"$ACCURACY" --float-weights "$MODELS/fv_float_weights.bin" --threads "$THREADS" > "$BASELINE/default.txt"
# A second held-out slice (other identities, another seed), so that no figure
# rests on one slice.
"$ACCURACY" --float-weights "$MODELS/fv_float_weights.bin" --threads "$THREADS" --first 1000500 --seed 7 \
  --identities 100 > "$BASELINE/second_slice.txt"
"$ACCURACY" --float-weights "$MODELS/fv_float_weights.bin" --threads "$THREADS" --identities 8 --renders 3 \
  > "$BASELINE/small.txt"
cat "$BASELINE/default.txt" "$BASELINE/second_slice.txt"

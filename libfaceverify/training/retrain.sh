#!/bin/sh
# The whole road from renders to the committed face verification model:
#   retrain.sh BUILD_DIR [--minutes N] [--resume] [--from CKPT] [--threads N]
#       data sets, training, export, quantiser, accuracy harness; rewrites
#       libfaceverify/models/fv_float_weights.bin, fv_weights.bin, their
#       .sha256, training_report.txt, quantisation_report.txt and the
#       accuracy baselines. With --minutes the first stage stops after N
#       minutes with a checkpoint (exit 3); run again with --resume to go
#       on. --from starts from the network of another run's checkpoint (the
#       committed weights came --from fv_train_committed.ckpt) instead of
#       from random weights. --budget N: the first stage's schedule runs on
#       N minutes of training instead of its steps (a busy machine sets how
#       many fit; the report tells how many it made). --more-budget N: the
#       same for the second float stage.
#   retrain.sh BUILD_DIR --toy
#       about a minute on 20 identities, to check the road: the loss falls.
#       Writes into BUILD_DIR only.
# BUILD_DIR is a Release build tree with fv_dataset, fv_quantise and
# fv_accuracy built. Needs python3-torch (install_torch.sh). Never run by CI.
set -e
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
MODELS=$ROOT/libfaceverify/models
BASELINE=$ROOT/libfaceverify/bench/accuracy_baseline
PY=/usr/bin/python3

[ $# -ge 1 ] || { echo "usage: retrain.sh BUILD_DIR [--toy | --minutes N | --budget N | --more-budget N | --resume | --from CKPT | --threads N]" >&2; exit 2; }
refuse() { echo "retrain.sh: $*" >&2; exit 2; }
[ -d "$1" ] || refuse "$1: no such build folder"
BUILD=$(cd "$1" && pwd)
shift
# The value of option $1, a whole number ($2) from $3 to $4; refused
# otherwise (more than six digits is beyond every range here, and beyond
# what the shell's test compares).
number() {
  case "$2" in '' | *[!0-9]*) refuse "$1: \"$2\" is not $3 to $4" ;; esac
  if [ ${#2} -gt 6 ] || [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then refuse "$1: \"$2\" is not $3 to $4"; fi
  echo "$2"
}
# A stage stops, or its schedule runs, within a week of minutes; the tools
# take 1 to 64 threads.
WEEK=10080
TOY=0 MINUTES=0 RESUME= FROM= THREADS=2 BUDGET= MORE_BUDGET=
while [ $# -gt 0 ]; do
  case "$1" in
    --toy | --resume) ;;
    --minutes | --from | --threads | --budget | --more-budget) [ $# -ge 2 ] || refuse "$1 needs a value" ;;
    *) refuse "unknown option $1" ;;
  esac
  case "$1" in
    --toy) TOY=1 ;;
    --minutes) MINUTES=$(number "$1" "$2" 0 $WEEK); shift ;;
    --resume) RESUME=--resume ;;
    --from)
      [ ! -d "$2" ] || refuse "--from: $2: is a folder, not a file"
      [ -f "$2" ] || refuse "--from: $2: no such checkpoint"
      FROM=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift ;;
    --threads) THREADS=$(number "$1" "$2" 1 64); shift ;;
    --budget) BUDGET=$(number "$1" "$2" 1 $WEEK); shift ;;
    --more-budget) MORE_BUDGET=$(number "$1" "$2" 1 $WEEK); shift ;;
  esac
  shift
done

DATASET=$BUILD/bin/fv_dataset
QUANTISE=$BUILD/bin/fv_quantise
ACCURACY=$BUILD/bin/fv_accuracy
for tool in "$DATASET" "$QUANTISE" "$ACCURACY"; do
  [ -x "$tool" ] || { echo "retrain.sh: $tool is not built" >&2; exit 2; }
done
"$PY" -c 'import torch' 2>/dev/null || { echo "retrain.sh: no torch; run install_torch.sh" >&2; exit 2; }

WORK=$BUILD/fv_training
mkdir -p "$WORK"

if [ "$TOY" = 1 ]; then
  "$DATASET" --identities 0..19 --renders 0..7 --seed 7 --threads "$THREADS" --clutter --out "$WORK/toy.bin"
  "$DATASET" --identities 0..19 --renders 0..3 --seed 7 --threads "$THREADS" --clutter --siblings \
    --out "$WORK/toy_siblings.bin"
  "$PY" "$HERE/fv_train.py" --params "$MODELS/face_net.param.bin" --data "$WORK/toy.bin" \
    --data "$WORK/toy_siblings.bin" --validation-from 16 --out "$WORK/toy_float_weights.bin" \
    --checkpoint "$WORK/toy.ckpt" --steps 60 --quant-steps 10 --batch 16 --lr 3e-3 --log-every 5 --calibration 32 \
    --threads "$THREADS" --flip --augment --augment-share 0.5 --centres-first 10 --warmup 10 \
    --validate-every 20 --excess-penalty 2 --report "$WORK/toy_report.txt"
  "$QUANTISE" --float "$WORK/toy_float_weights.bin" --out "$WORK/toy_weights.bin"
  echo "toy road done: $WORK/toy_float_weights.bin, $WORK/toy_weights.bin"
  exit 0
fi

# The committed weights' plan, four training stages on identities 0..3999
# (12 renders each) and their siblings (8 renders each, people of their own: the
# margin loss holds every identity away from its look-alike's centre), all
# on the cluttered backgrounds the harness's frames have; 3800..3999 and
# their siblings validate only.
#   1. From the previous committed network (--from), float steps of 64
#      crops drawn at random, half of each batch moved, lit, blurred,
#      noised and partly hidden (--augment-share 0.5). The first 300 steps
#      train the new centres alone: without them the network, pulled by
#      centres that fit nothing yet, lost half its d' in 300 steps and had
#      not won it back 300 steps later. Then a 200-step warm-up to peak
#      5e-4 and a cosine decay over STEPS1 steps (the committed run's
#      schedule ran on 39 minutes, --budget 39, which made 1,909 steps on a
#      busy machine; without --budget the same count follows the steps).
#      (--per-identity and --hard-weight, batches of identities beside
#      their siblings or nearest centres with a batch-hard term, were tried
#      before the centres-first start existed and shared that loss; they are
#      not in this plan.)
#   2. From stage 1's network and centres, a second cosine cycle of
#      STEPS1B float steps on the same data (its files are named stage1b;
#      100-step warm-up to 5e-4, no centres-first: the centres fit
#      already): stage 1's curve was still climbing when its learning rate
#      reached zero. --more-budget N runs this cycle on N minutes instead
#      (the committed run's --more-budget 65 made the 4,725 steps of
#      STEPS1B on 5 threads).
#   3. From stage 2's network and centres, a third cosine cycle of STEPS1C
#      float steps at half the peak (files named stage1c; 100-step warm-up
#      to 2.5e-4): stage 2's curve rose as long as its rate was high and
#      flattened only as it fell to zero; a 1,604-step trial of this cycle
#      still gained.
#   4. From stage 3's network, STEPS2 steps with the quantisation in the
#      loop (files named stage2), where outputs beyond half their bound cost the loss
#      (--excess-penalty: a clamped output parts the int16 feature from the
#      float one, and the clamp's own gradient is zero). It trains with the
#      feature placed at 0.25 of its bound, above the 0.2 it ships at: the
#      penalty then holds the feature's peaks further inside the bound than
#      the shipped placement needs. On stage 3's network the worst of the
#      2,000 crops' int16 cosines was 0.99914 this way, 0.99899 trained at
#      0.2 (0.99902 with twice the steps) and 0.99888 at the trainer's 0.14.
#   5. The export placed anew (no training) with the last block's 99.9th
#      percentile at 0.2 of its bound: at the trainer's 0.14 the int16
#      feature's grid left a crop at cosine 0.9986 against the float one.
# The four training stages log a validation curve (d', equal error rate, false rejects at
# 1 % false accepts, the siblings' equal error rate) into the report.
IDS=0..3999 RENDERS=0..11 SIBLING_RENDERS=0..7 SEED=1 VALIDATION=3800 STEPS1=1909 STEPS1B=4725 STEPS1C=4000 STEPS2=160 LR=5e-4
DATA=$WORK/train_${IDS}_r${RENDERS}_s${SEED}_clutter.bin
SIBLINGS=$WORK/siblings_${IDS}_r${SIBLING_RENDERS}_s${SEED}_clutter.bin
# fv_dataset writes a data set whole or not at all: one that is there is whole.
if [ ! -s "$DATA" ]; then
  "$DATASET" --identities $IDS --renders $RENDERS --seed $SEED --threads "$THREADS" --clutter --out "$DATA"
fi
if [ ! -s "$SIBLINGS" ]; then
  "$DATASET" --identities $IDS --renders $SIBLING_RENDERS --seed $SEED --threads "$THREADS" --clutter --siblings \
    --out "$SIBLINGS"
fi
COMMON="--params $MODELS/face_net.param.bin --data $DATA --data $SIBLINGS --validation-from $VALIDATION
  --threads $THREADS --batch 64 --margin 0.2 --flip --augment --augment-share 0.5
  --log-every 20 --validate-every 300 --validate-renders 3"
# Busy machines: threads that wait asleep, not spinning, for the others.
export OMP_WAIT_POLICY=PASSIVE

# The trainer's own status, not tee's: a run stopped by --minutes must not
# go on to export weights it has not written.
train() {
  set +e
  { "$PY" "$HERE/fv_train.py" "$@" 2>&1; echo $? > "$WORK/train.status"; } | tee -a "$WORK/train.log"
  STATUS=$(cat "$WORK/train.status")
  set -e
  [ "$STATUS" = 0 ] || { echo "retrain.sh: training stopped ($STATUS); run again with --resume" >&2; exit "$STATUS"; }
}
# A float stage, unless its weights are there: float_stage NAME NOTE ARGS...
# (files stageNAME_float_weights.bin, fv_train_stageNAME.ckpt,
# stageNAME_report.txt). --resume goes on from a stage's own checkpoint where
# it has one; the trainer starts afresh (from --init-from) where it has none.
float_stage() {
  name=$1 note=$2
  shift 2
  [ -s "$WORK/stage${name}_float_weights.bin" ] && return 0
  # shellcheck disable=SC2086
  train $COMMON --out "$WORK/stage${name}_float_weights.bin" --checkpoint "$WORK/fv_train_stage${name}.ckpt" \
    --quant-steps 0 --minutes "$MINUTES" $RESUME "$@" --stage-note "$note" --report "$WORK/stage${name}_report.txt"
}
float_stage 1 "float, from the previous committed network" --steps $STEPS1 --lr $LR --centres-first 300 \
  --warmup 200 ${BUDGET:+--budget-minutes "$BUDGET"} ${FROM:+--init-from "$FROM"}
float_stage 1b "float, a second cosine cycle from stage 1" --steps $STEPS1B --lr $LR --warmup 100 \
  ${MORE_BUDGET:+--budget-minutes "$MORE_BUDGET"} --init-from "$WORK/fv_train_stage1.ckpt"
float_stage 1c "float, a third cosine cycle at half the peak" --steps $STEPS1C --lr 2.5e-4 --warmup 100 \
  --init-from "$WORK/fv_train_stage1b.ckpt"
# shellcheck disable=SC2086
train $COMMON --out "$WORK/fv_float_weights.bin" --checkpoint "$WORK/fv_train_stage2.ckpt" \
  --steps $STEPS2 --quant-steps $STEPS2 --lr 2e-3 --excess-penalty 2 --excess-from 0.5 --feature-fill 0.25 $RESUME \
  --init-from "$WORK/fv_train_stage1c.ckpt" --stage-note "quantisation in the loop, outputs beyond half their bound paid for" \
  --report "$WORK/training_report.txt"
"$PY" "$HERE/fv_train.py" --params "$MODELS/face_net.param.bin" --data "$DATA" --data "$SIBLINGS" \
  --validation-from $VALIDATION --threads "$THREADS" --rescale "$WORK/fv_float_weights.bin" --feature-fill 0.2 \
  --out "$WORK/fv_float_weights_placed.bin"
mv "$WORK/fv_float_weights_placed.bin" "$WORK/fv_float_weights.bin"
# How well the network fits the people it was trained on, beside people it
# never saw: the report's answer to "more data or more fit".
FIT=$("$PY" "$HERE/fv_train.py" --params "$MODELS/face_net.param.bin" --data "$DATA" --data "$SIBLINGS" \
  --validation-from $VALIDATION --threads "$THREADS" --validate-renders 3 --measure "$WORK/fv_float_weights.bin" |
  grep ' identities (')
DATA_CMD="fv_dataset --identities $IDS --renders $RENDERS --seed $SEED --clutter --threads $THREADS --out $(basename "$DATA");
  fv_dataset --identities $IDS --renders $SIBLING_RENDERS --seed $SEED --clutter --siblings --threads $THREADS --out $(basename "$SIBLINGS")"

# The new committed set (the weights, their digests, the reports and the
# baselines) is made whole in $NEW first, then replaces the committed files
# all or none: a failure or an interrupt on the way leaves them as they were.
NEW=$WORK/new_models
rm -rf "$NEW"
mkdir "$NEW"
cp "$WORK/fv_float_weights.bin" "$NEW/fv_float_weights.bin"
"$QUANTISE" --float "$NEW/fv_float_weights.bin" --out "$NEW/fv_weights.bin" \
  --report "$NEW/quantisation_report.txt"
(cd "$NEW" && sha256sum fv_weights.bin > fv_weights.bin.sha256 &&
  sha256sum fv_float_weights.bin > fv_float_weights.bin.sha256)
{
  echo "data sets: $DATA_CMD"
  # The trainer's digest is of its own export, before the placement below.
  grep -v '  fv_float_weights.bin$' "$WORK/training_report.txt"
  echo "export placed anew, no training: fv_train.py ... --rescale <stage 4's fv_float_weights.bin> --feature-fill 0.2"
  (cd "$NEW" && sha256sum fv_float_weights.bin)
  echo "fit, the placed float network: fv_train.py ... --validate-renders 3 --measure fv_float_weights.bin"
  echo "$FIT" | sed 's/^/  /'
  echo "quantiser: fv_quantise --float fv_float_weights.bin --out fv_weights.bin --report quantisation_report.txt"
  (cd "$NEW" && sha256sum fv_weights.bin)
} > "$NEW/training_report.txt"

# The baselines measure the weights the library is built with: the tree
# builds the new ones in while they are measured, and the weights it built
# in before again however the script ends (the committed ones, new once
# they are replaced).
BUILT=$(sed -n 's/^FV_WEIGHTS:FILEPATH=//p' "$BUILD/CMakeCache.txt")
BUILT=${BUILT:-$MODELS/fv_weights.bin}
build_with() {
  cmake -DFV_WEIGHTS="$1" "$BUILD" > /dev/null && cmake --build "$BUILD" --target face_verify_jni fv_accuracy
}
trap 'cmake -DFV_WEIGHTS="$BUILT" "$BUILD" > /dev/null' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
build_with "$NEW/fv_weights.bin"
"$ACCURACY" --float-weights "$NEW/fv_float_weights.bin" --threads "$THREADS" > "$NEW/default.txt"
# A second held-out slice (other identities, another seed), so that no figure
# rests on one slice.
"$ACCURACY" --float-weights "$NEW/fv_float_weights.bin" --threads "$THREADS" --first 1000500 --seed 7 \
  --identities 100 > "$NEW/second_slice.txt"
"$ACCURACY" --float-weights "$NEW/fv_float_weights.bin" --threads "$THREADS" --identities 8 --renders 3 \
  > "$NEW/small.txt"

"$PY" "$HERE/replace_committed.py" \
  "$NEW/fv_float_weights.bin" "$MODELS/fv_float_weights.bin" \
  "$NEW/fv_float_weights.bin.sha256" "$MODELS/fv_float_weights.bin.sha256" \
  "$NEW/fv_weights.bin" "$MODELS/fv_weights.bin" \
  "$NEW/fv_weights.bin.sha256" "$MODELS/fv_weights.bin.sha256" \
  "$NEW/quantisation_report.txt" "$MODELS/quantisation_report.txt" \
  "$NEW/training_report.txt" "$MODELS/training_report.txt" \
  "$NEW/default.txt" "$BASELINE/default.txt" \
  "$NEW/second_slice.txt" "$BASELINE/second_slice.txt" \
  "$NEW/small.txt" "$BASELINE/small.txt"
build_with "$BUILT"
cat "$BASELINE/default.txt" "$BASELINE/second_slice.txt"

// Runs the published speech-detector model under ONNX Runtime (single thread)
// over consecutive 512-sample windows at 16 kHz, exactly as the recorder's own
// network consumes them: each call gets the previous window's last 64 samples
// followed by the window (576 samples, zeros before the first window) and the
// recurrent state the previous call returned.
//
//   node ort_run.js --ort DIR/onnxruntime-node --model MODEL.onnx --in IN.f32
//                   [--out OUT.f32] [--repeat N]
//
// IN.f32 holds raw little-endian float32 samples (a multiple of 512). OUT.f32
// receives one float32 probability per window. With --repeat N the whole
// sequence is run N more times from a fresh state after a warm-up pass, and
// the mean time per window is printed as JSON: {"windows":..,"us_per_window":..}.
'use strict';
const fs = require('fs');

function args(argv) {
  const out = {};
  for (let i = 2; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

async function runSequence(ort, session, samples) {
  const windows = Math.floor(samples.length / 512);
  const probs = new Float32Array(windows);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  let state = new ort.Tensor('float32', new Float32Array(256), [2, 1, 128]);
  const x = new Float32Array(576);
  for (let w = 0; w < windows; ++w) {
    x.copyWithin(0, 512, 576);
    if (w === 0) x.fill(0, 0, 64);
    x.set(samples.subarray(w * 512, (w + 1) * 512), 64);
    const input = new ort.Tensor('float32', x.slice(), [1, 576]);
    const out = await session.run({ input, state, sr });
    probs[w] = out.output.data[0];
    state = out.stateN;
  }
  return probs;
}

async function main() {
  const a = args(process.argv);
  const ort = require(a.ort);
  const session = await ort.InferenceSession.create(a.model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  const buf = fs.readFileSync(a.in);
  const samples = new Float32Array(buf.buffer, buf.byteOffset, Math.floor(buf.length / 4));
  const probs = await runSequence(ort, session, samples);
  if (a.out) fs.writeFileSync(a.out, Buffer.from(probs.buffer));
  const repeat = Number(a.repeat || 0);
  if (repeat > 0) {
    const start = process.hrtime.bigint();
    for (let r = 0; r < repeat; ++r) await runSequence(ort, session, samples);
    const ns = Number(process.hrtime.bigint() - start);
    const windows = probs.length * repeat;
    console.log(JSON.stringify({ windows, us_per_window: ns / windows / 1000 }));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

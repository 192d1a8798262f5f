// The six notification sounds: short synthesised tones written as 16-bit PCM WAV files at
// build time (the build emits them under /sounds/). Each has a fixed channel count and length.

export interface SoundSpec {
  id: "pluck" | "tap" | "tick" | "soft" | "chime" | "bright";
  file: string;
  channels: 1 | 2;
  seconds: number;
  /** Partials: frequency in Hz and relative level. */
  tones: Array<[number, number]>;
  /** Decay rate of the envelope, per second. */
  decay: number;
}

export const SAMPLE_RATE = 44100;

export const SOUND_SPECS: SoundSpec[] = [
  { id: "pluck", file: "clipboard-pluck.wav", channels: 2, seconds: 0.162, tones: [[880, 1], [1760, 0.3]], decay: 28 },
  { id: "tap", file: "clipboard-tap.wav", channels: 1, seconds: 0.097, tones: [[1320, 1], [2640, 0.2]], decay: 45 },
  { id: "tick", file: "clipboard-tick.wav", channels: 1, seconds: 0.055, tones: [[2200, 1]], decay: 80 },
  { id: "soft", file: "receive-soft.wav", channels: 2, seconds: 0.284, tones: [[660, 1], [990, 0.4]], decay: 14 },
  { id: "chime", file: "receive-chime.wav", channels: 1, seconds: 0.692, tones: [[1046.5, 1], [1568, 0.5], [2093, 0.25]], decay: 6 },
  { id: "bright", file: "receive-bright.wav", channels: 1, seconds: 0.322, tones: [[1174.7, 1], [1760, 0.45]], decay: 12 },
];

export const soundUrl = (id: string) => `/sounds/${SOUND_SPECS.find((s) => s.id === id)?.file ?? SOUND_SPECS[0].file}`;

/** The WAV bytes of one sound: RIFF header, fmt (PCM, 16 bit), data. */
export function synthesiseWav(spec: SoundSpec): Uint8Array {
  const frames = Math.round(spec.seconds * SAMPLE_RATE);
  const dataBytes = frames * spec.channels * 2;
  const out = new Uint8Array(44 + dataBytes);
  const view = new DataView(out.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, spec.channels, true);
  view.setUint32(24, SAMPLE_RATE, true);
  view.setUint32(28, SAMPLE_RATE * spec.channels * 2, true);
  view.setUint16(32, spec.channels * 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, dataBytes, true);
  const total = spec.tones.reduce((sum, [, level]) => sum + level, 0);
  const attack = Math.min(0.004, spec.seconds / 10);
  for (let i = 0; i < frames; i++) {
    const time = i / SAMPLE_RATE;
    // A short attack, an exponential decay, and a fade to silence over the last 5 ms.
    const envelope = Math.min(1, time / attack) * Math.exp(-spec.decay * time) * Math.min(1, (spec.seconds - time) / 0.005);
    let value = 0;
    for (const [frequency, level] of spec.tones) value += (level / total) * Math.sin(2 * Math.PI * frequency * time);
    const sample = Math.max(-32767, Math.min(32767, Math.round(value * envelope * 0.6 * 32767)));
    for (let c = 0; c < spec.channels; c++) view.setInt16(44 + (i * spec.channels + c) * 2, sample, true);
  }
  return out;
}

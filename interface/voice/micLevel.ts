// The microphone's loudness for the voice button, 0 to 1.

export interface LevelMeter {
  fftSize: number;
  getByteTimeDomainData(samples: Uint8Array<ArrayBuffer>): void;
}

export function micLevel(meter: LevelMeter | null): number {
  if (!meter) return 0;
  const samples = new Uint8Array(512);
  meter.getByteTimeDomainData(samples);
  let sum = 0;
  for (const sample of samples) {
    const value = (sample - 128) / 128;
    sum += value * value;
  }
  const rms = Math.sqrt(sum / samples.length);
  return Math.min(1, Math.max(0, rms - 0.01) * 4);
}

// Sizes and progress of the screening model as the settings screen shows them.

const KB = 1024;
const MB = 1024 * KB;
const GB = 1024 * MB;

/** "1.2 GB" from a gigabyte up, whole "282 MB" from a megabyte up, else whole "KB". */
export function formatByteSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  if (n >= MB) return `${Math.round(n / MB)} MB`;
  return `${Math.round(n / KB)} KB`;
}

/** Whole percent of received against total, never above 100; 0 when there is no total. */
export function progressPercent(received: number, total: number): number {
  if (!(total > 0) || !(received > 0)) return 0;
  return Math.min(100, Math.round((received / total) * 100));
}

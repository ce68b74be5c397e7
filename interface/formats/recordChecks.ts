// Small combinators for checking parsed JSON records. A check either returns the
// value rebuilt from the members it knows or throws `InvalidAt` naming the path of
// the first offending value, so a reader can stop at the first fault.

export class InvalidAt extends Error {
  constructor(readonly path: string) {
    super(`invalid ${path}`);
  }
}

export type Check<T = unknown> = (value: unknown, path: string) => T;

export function invalid(path: string): never {
  throw new InvalidAt(path);
}

/** A JSON object: not null and not an array. */
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export const has = (record: Record<string, unknown>, key: string): boolean => Object.hasOwn(record, key);

export const string: Check<string> = (value, path) => (typeof value === "string" ? value : invalid(path));

/** A string of `min` to `max` UTF-16 code units. */
export function stringOf(min: number, max: number): Check<string> {
  return (value, path) => (typeof value === "string" && value.length >= min && value.length <= max ? value : invalid(path));
}

export const number: Check<number> = (value, path) => (typeof value === "number" && Number.isFinite(value) ? value : invalid(path));

export const boolean: Check<boolean> = (value, path) => (typeof value === "boolean" ? value : invalid(path));

export function oneOf<T extends string>(...values: T[]): Check<T> {
  const allowed = new Set<unknown>(values);
  return (value, path) => (allowed.has(value) ? (value as T) : invalid(path));
}

export function exactly<T>(expected: T, suffix = ""): Check<T> {
  return (value, path) => (value === expected ? expected : invalid(path + suffix));
}

export function nullable<T>(check: Check<T>): Check<T | null> {
  return (value, path) => (value === null ? null : check(value, path));
}

/** An array of at most `max` elements, each checked at "[index]". */
export function arrayOf<T>(check: Check<T>, max = Infinity): Check<T[]> {
  return (value, path) => {
    if (!Array.isArray(value) || value.length > max) return invalid(path);
    return value.map((element, index) => check(element, `${path}[${index}]`));
  };
}

/** An object used as a map; its values are checked at " entry". */
export function mapOf<T>(check: Check<T>, max = Infinity): Check<Record<string, T>> {
  return (value, path) => {
    if (!isObject(value)) return invalid(path);
    const keys = Object.keys(value);
    if (keys.length > max) return invalid(path);
    const result: Record<string, T> = {};
    for (const key of keys) result[key] = check(value[key], `${path} entry`);
    return result;
  };
}

type Shape = Record<string, Check>;

/**
 * A record: the required members in their order, then the optional ones that are
 * present. The result holds the known members only.
 */
export function record(required: Shape, optional: Shape = {}): Check<Record<string, unknown>> {
  const requiredKeys = Object.keys(required);
  const optionalKeys = Object.keys(optional);
  return (value, path) => {
    if (!isObject(value)) return invalid(path);
    const result: Record<string, unknown> = {};
    for (const key of requiredKeys) {
      const memberPath = `${path}.${key}`;
      if (!has(value, key)) return invalid(memberPath);
      result[key] = required[key]!(value[key], memberPath);
    }
    for (const key of optionalKeys) {
      if (has(value, key)) result[key] = optional[key]!(value[key], `${path}.${key}`);
    }
    return result;
  };
}

/** A check that only tests, keeping the value as it stands (unknown members included). */
export function kept(check: Check): Check {
  return (value, path) => {
    check(value, path);
    return value;
  };
}

/** Runs a check and reports whether it passed, for values that are dropped rather than refused. */
export function passes(check: Check, value: unknown): boolean {
  try {
    check(value, "");
    return true;
  } catch (error) {
    if (error instanceof InvalidAt) return false;
    throw error;
  }
}

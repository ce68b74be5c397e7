/** `make`, made once for each object it is given and kept while the object lives. */
export function onceEach<T extends object>(make: (of: T) => T): (of: T) => T {
  const made = new WeakMap<T, T>();
  return (of) => {
    let once = made.get(of);
    if (once === undefined) made.set(of, (once = make(of)));
    return once;
  };
}

// The front end's one shared state. Views read a key with get, follow it with
// subscribe, and change it with set; every follower of that key then runs.
export function createStore(initial = {}) {
  const values = new Map(Object.entries(initial));
  const followers = new Map(); // key -> Set of functions

  return {
    get: (key) => values.get(key),
    set(key, value) {
      values.set(key, value);
      for (const follow of [...(followers.get(key) || [])]) follow(value);
    },
    // Runs `follow(value)` on every later set of `key`; answers the unsubscribe function.
    subscribe(key, follow) {
      if (!followers.has(key)) followers.set(key, new Set());
      followers.get(key).add(follow);
      return () => followers.get(key).delete(follow);
    },
  };
}

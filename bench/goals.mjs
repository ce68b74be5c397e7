// How every bench reports its goals: one line a goal for the reader ("met" or
// "MISSED", then the goal with its figure and limit), and one JSON line that
// bench/run_all.mjs reads. A goal is [text, met], the text naming the figure
// and the limit.
export const GOALS_LINE = "korvel-bench-goals ";

export function reportGoals(goals) {
  const list = goals.map(([goal, met]) => ({ goal, met: Boolean(met) }));
  for (const { goal, met } of list) console.log(`${met ? "met" : "MISSED"}: ${goal}`);
  console.log(GOALS_LINE + JSON.stringify(list));
  process.exitCode = list.every(({ met }) => met) ? 0 : 1;
}

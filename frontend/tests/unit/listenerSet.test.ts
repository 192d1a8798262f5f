import { describe, expect, it, vi } from "vitest";
import { listenerSet } from "../../src/state/listenerSet";

describe("listener set of a store", () => {
  it("tells each listener once per change, with the change's arguments, until it leaves", () => {
    const set = listenerSet<[n: number]>();
    const heard: string[] = [];
    const a = (n: number) => heard.push(`a${n}`);
    const leaveA = set.subscribe(a);
    set.subscribe(a); // the same function twice is one subscription
    set.subscribe((n) => heard.push(`b${n}`));
    set.notify(1);
    leaveA();
    leaveA(); // leaving twice changes nothing
    set.notify(2);
    expect(heard).toEqual(["a1", "b1", "b2"]);
    expect(set.size).toBe(1);
  });

  it("runs a round over the listeners it started with, and a throwing listener does not silence the others", () => {
    const set = listenerSet();
    const heard: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let leaveLate: () => void = () => {};
    set.subscribe(() => {
      heard.push("first");
      leaveLate();
      set.subscribe(() => heard.push("joined"));
      throw new Error("broken listener");
    });
    leaveLate = set.subscribe(() => heard.push("late"));
    set.notify();
    expect(heard).toEqual(["first", "late"]);
    expect(error).toHaveBeenCalledWith("store listener failed", expect.any(Error));
    error.mockRestore();
  });

  it("follows its source only while someone listens", () => {
    const hooks = { first: vi.fn(), last: vi.fn() };
    const set = listenerSet(hooks);
    const leaveA = set.subscribe(() => {});
    const leaveB = set.subscribe(() => {});
    expect(hooks.first).toHaveBeenCalledTimes(1);
    leaveA();
    expect(hooks.last).not.toHaveBeenCalled();
    leaveB();
    leaveB();
    expect(hooks.last).toHaveBeenCalledTimes(1);
    set.subscribe(() => {});
    expect(hooks.first).toHaveBeenCalledTimes(2);
  });
});

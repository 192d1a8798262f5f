// The main window's navigation lock: held while any view's action runs, free when none does.
import { afterEach, describe, expect, it } from "vitest";
import { isNavigationLocked, resetNavigationLockForTests, setNavigationLocked } from "../../src/state/navigationLock";

describe("navigation lock", () => {
  afterEach(resetNavigationLockForTests);

  it("stays locked until every holder lets go; a holder counts once", () => {
    expect(isNavigationLocked()).toBe(false);
    setNavigationLocked("list", true);
    setNavigationLocked("list", true);
    setNavigationLocked("bulk", true);
    setNavigationLocked("list", false);
    expect(isNavigationLocked()).toBe(true);
    setNavigationLocked("bulk", false);
    expect(isNavigationLocked()).toBe(false);
    // Letting go of a lock never held changes nothing.
    setNavigationLocked("other", false);
    expect(isNavigationLocked()).toBe(false);
  });
});

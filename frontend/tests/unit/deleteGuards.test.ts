import { describe, expect, it } from "vitest";
import { imageDeleteGuard, setAnnotationEditorQuery, setPreDeleteHook } from "../../src/records";

const t = ((key: string) => key) as never;

describe("the image delete guard", () => {
  it("refuses an image open in the editor, asks the main window's hook for the rest, and forgets both once unregistered", async () => {
    const asked: string[][] = [];
    const dropQuery = setAnnotationEditorQuery((id) => id === "open");
    const dropHook = setPreDeleteHook(async (ids) => {
      asked.push(ids);
      return { release: () => undefined };
    });
    const guard = imageDeleteGuard(t);
    await expect(guard(["other", "open"])).rejects.toThrow("annotator_finish_before_replace");
    expect(asked).toEqual([]);
    await expect(guard(["other"])).resolves.toBeTruthy();
    expect(asked).toEqual([["other"]]);

    dropQuery();
    dropHook();
    await expect(guard(["open"])).resolves.toBeTruthy();
    expect(asked).toEqual([["other"]]);
  });
});

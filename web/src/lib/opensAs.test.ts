import { describe, expect, it } from "vitest";
import cases from "../../../testdata/opens_as_cases.json";
import { opensAs } from "./opensAs";

interface Case {
  path?: string;
  opens_as: string;
  native_only?: boolean;
}

describe("opensAs against the shared case table", () => {
  const shared = (cases.cases as Case[]).filter((c) => !c.native_only && c.path !== undefined);
  it.each(shared.map((c) => [c.path!, c.opens_as]))("%j opens as %s", (path, expected) => {
    expect(opensAs(path)).toBe(expected);
  });
});

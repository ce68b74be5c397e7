import { afterEach, describe, expect, it } from "vitest";
import { privacyModelPins, type PrivacyModelPins } from "./modelPins";

afterEach(() => {
  delete (window as { korvelTestPrivacyPins?: PrivacyModelPins }).korvelTestPrivacyPins;
});

describe("privacyModelPins", () => {
  it("is the shipped table unless the shell handed over test pins", () => {
    const shipped = privacyModelPins();
    expect(shipped.files.map((f) => [f.name, f.hubPath, f.size])).toEqual([
      ["model", "onnx/model_quantized.onnx", 278294552],
      ["tokenizer", "tokenizer.json", 17098273],
    ]);
    expect(shipped.revision).toBe("c460d3b8fedc898fed4e6f4b879cb67ad4fb04f9");

    const test: PrivacyModelPins = { ...shipped, repository: "korvel-test/tiny", labels: ["O"] };
    window.korvelTestPrivacyPins = test;
    expect(privacyModelPins()).toBe(test);
  });
});

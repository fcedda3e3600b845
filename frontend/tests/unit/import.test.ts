import { describe, expect, it } from "vitest";
import { importInstallerConfig } from "../../src/model/config";
import { initialStepData } from "../../src/model/stepData";
import { parseSingleYamlDocument } from "../../src/wizard/importConfig";

describe("parseSingleYamlDocument", () => {
  it("reads one document with the core schema", async () => {
    expect(await parseSingleYamlDocument("a: 010\nb: yes\nc: ~\n")).toEqual({ a: 10, b: "yes", c: null });
  });

  it.each([
    ["a: 1\n---\nb: 2\n", "Source contains multiple documents at line 2, column 1"],
    ["", "The file holds no YAML document"],
    ["# a comment only\n", "The file holds no YAML document"],
    ["a: 1\na: 2\n", "Map keys must be unique at line 2, column 1"],
  ])("refuses %j", async (text, message) => {
    await expect(parseSingleYamlDocument(text)).rejects.toThrow(message);
  });
});

describe("importInstallerConfig (selection)", () => {
  it("replaces the selection and keeps the loaded module data", () => {
    const old = initialStepData();
    old.modules.installed_modules = new Set(["i"]);
    old.welcome.termsAccepted = true;
    const out = importInstallerConfig({ settings: {}, products: { bundles_to_install: ["x", "y"] } }, old);
    expect(out.modules.bundles_to_install).toEqual(["x", "y"]);
    expect(out.modules.installed_modules).toEqual(new Set(["i"]));
    expect(out.welcome.termsAccepted).toBe(true);
  });

  it.each([
    [[1, 2], "The configuration must be a mapping"],
    ["text", "The configuration must be a mapping"],
    [{ products: {} }, "The configuration has no 'settings' section"],
    [{ settings: null }, "The configuration has no 'settings' section"],
    [{ settings: { ssh: { user: "u" } } }, "'settings.ssh' has no 'private_key'"],
    [{ settings: {}, cert_manager: { type: "dns01", provider: "hetzner" } }, "'cert_manager' of type dns01 has no 'credentials'"],
    [{ settings: {}, cert_manager: { type: "acme" } }, "Unknown certificate method 'acme' in 'cert_manager.type'"],
  ])("refuses %j", (doc, message) => {
    expect(() => importInstallerConfig(doc, initialStepData())).toThrow(message);
  });
});

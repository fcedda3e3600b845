import { describe, expect, it } from "vitest";
import { certificateErrors, configurationRules, domainError, smtpErrors } from "../../src/model/configuration";
import {
  addressKey,
  applyResourcesAnswer,
  duplicateErrors,
  keyPathCheckText,
  mergeCheckedRows,
  requestFailureText,
  sectionErrors,
} from "../../src/model/infrastructure";
import { initialConfiguration, initialInfrastructure, newMachineRow, type MachineRow } from "../../src/model/stepData";

const row = (hostname: string, connectionCheck?: "succeed" | "failed"): MachineRow => ({ ...newMachineRow(hostname), connectionCheck });

describe("section errors", () => {
  it.each([
    [
      "three empty rows of a minimum of 3",
      [row(""), row(""), row("")],
      3,
      { "cp.0": "Validation.FieldRequired", "cp.1": "Validation.FieldRequired", "cp.2": "Validation.FieldRequired" },
    ],
    ["filled and failed", [row("a", "failed"), row("b", "succeed"), row("c")], 3, { "cp.0": "VmRow.CantConnect" }],
    ["an extra empty row when the minimum is met", [row("a", "succeed"), row("b", "succeed"), row("")], 2, {}],
    ["a short list marks only its empty rows", [row("a", "succeed"), row("")], 2, { "cp.1": "Validation.FieldRequired" }],
  ])("%s", (_n, rows, min, expected) => {
    expect(sectionErrors("cp" as never, rows, min)).toEqual(expected);
  });
});

describe("addresses listed twice", () => {
  it.each([
    ["10.0.0.1", "10.0.0.1"],
    ["[FD00:0:0:0::1]", "[fd00::1]"],
    ["[fd00:0000::0001]", "[fd00::1]"],
    ["[::ffff:10.0.0.1]", "[::ffff:a00:1]"],
    ["[fd00::1%2]", "[fd00::1]%2"],
    ["Node-1", "node-1"],
  ])("%s compares as %s", (text, key) => {
    expect(addressKey(text)).toBe(key);
  });

  const rows = (...a: string[]): MachineRow[] => a.map((hostname) => ({ ...newMachineRow(), hostname }));
  it("marks each later row with the first row that lists its address, empty rows aside", () => {
    const d = { control_plane_nodes: rows("10.0.0.1", "", "10.0.0.1"), worker_nodes: rows("[fd00::1]", "10.0.0.1", "[FD00::0:1]", "") };
    expect(duplicateErrors(d)).toEqual({
      "control_plane_nodes.2": "VmRow.DuplicateOfControlPlane#1",
      "worker_nodes.1": "VmRow.DuplicateOfControlPlane#1",
      "worker_nodes.2": "VmRow.DuplicateOfWorker#1",
    });
    expect(Object.keys(duplicateErrors(d, "worker_nodes"))).toEqual(["worker_nodes.1", "worker_nodes.2"]);
  });
});

describe("machine answers", () => {
  const d = { ...initialInfrastructure(), ssh_port: "2222" };
  const res = { cpu: 4, memory_mb: 1, storage_mb: 2, total_memory_mb: 3, total_storage_mb: 4 };
  it("are looked up under address:port; rows without a result stay as they were", () => {
    const rows = [row("10.0.0.1"), row("10.0.0.2", "succeed"), row(""), row("10.0.0.4")];
    const out = applyResourcesAnswer(rows, d, {
      "10.0.0.1:2222": { status: "success", resources: res },
      "10.0.0.4:2222": { status: "error", message: "timeout" },
      "10.0.0.2:22": { status: "error" },
    });
    expect(out.map((r) => r.connectionCheck)).toEqual(["succeed", "succeed", undefined, "failed"]);
    expect(out[0]!.resources).toEqual(res);
    expect(out[3]!.resources.cpu).toBe(0);
  });

  it("a result goes to its row wherever the row stands at the answer; rows changed or added meanwhile stay unchecked", () => {
    const sent = [row("10.0.0.1"), row("10.0.0.2"), row("10.0.0.3")];
    const checked = [row("10.0.0.1", "succeed"), row("10.0.0.2", "failed"), row("10.0.0.3", "succeed")];
    const typed = row("10.0.0.9");
    const added = row("");
    // The second row retyped, a row added at the end; then rows removed and moved.
    expect(mergeCheckedRows(sent, checked, [sent[0]!, typed, sent[2]!, added])).toEqual([checked[0], typed, checked[2], added]);
    expect(mergeCheckedRows(sent, checked, [sent[2]!, sent[0]!])).toEqual([checked[2], checked[0]]);
    expect(mergeCheckedRows(sent, checked, sent)).toEqual(checked);
  });

  it.each([
    ["Failed to read SSH private key from '/k': No such file", "Failed to read SSH private key from '/k': No such file"],
    [{ message: "boom" }, "boom"],
    [{ other: 1 }, "useInfrastructureStep.FetchResourcesFailed"],
  ])("a failed request shows %j as %j", (err, text) => {
    expect(requestFailureText(err)).toBe(text);
  });

  it.each([
    [{ path: [{ code: "path_does_not_exist", message: "Key file not found: /k" }] }, "Key file not found: /k"],
    [{ path: [{ code: "path_does_not_exist", message: "" }] }, "path_does_not_exist"],
    [{ schema: [{ code: "invalid", message: "missing field `path`" }] }, "missing field `path`"],
    ["IPC connection lost", "IPC connection lost"],
  ])("the key-path check's rejection %j shows %j", (err, text) => {
    expect(keyPathCheckText(err)).toBe(text);
  });
});

describe("configuration checks", () => {
  it("lists every local rule, and the notice e-mail only outside the manual method", () => {
    const c = initialConfiguration();
    c.smtp.port = 0;
    c.domain.noticeEmail = "not-an-email";
    expect(configurationRules(c)).toEqual({
      "domain.domain": "Validation.Required",
      "domain.noticeEmail": "Validation.EmailIncorrect",
      "certificate.cloudflareApiToken": "Validation.Required",
      "smtp.host": "Validation.Required",
      "smtp.port": "Validation.Required",
      "smtp.from": "Validation.Required",
      "admin.firstName": "Validation.Required",
      "admin.lastName": "Validation.Required",
      "admin.email": "Validation.Required",
      "admin.username": "Validation.Required",
    });
    c.certificate.method = "manual";
    const manual = configurationRules(c);
    expect(manual["domain.noticeEmail"]).toBeUndefined();
    expect(manual["certificate.manualCertPath"]).toBe("Validation.Required");
  });

  it.each([
    [{ hostname: [{ code: "domain_scheme", message: "has a scheme", params: {} }] }, "ServerValidation.DomainScheme"],
    [{ hostname: [{ code: "domain_new_rule", message: "Some new rule", params: {} }] }, "Some new rule"],
    [{ hostname: [{ code: "domain_new_rule", message: null, params: {} }] }, "domain_new_rule"],
    [{ other: [{ code: "x", message: "y" }] }, undefined],
    // Not a field-error map: the failure is shown, not counted as passed.
    ["invalid args `domain` for command `validate_deployment_domain`", "invalid args `domain` for command `validate_deployment_domain`"],
  ])("domain rejection %j shows %j", (err, text) => {
    expect(domainError(err)).toBe(text);
  });

  it.each([
    [
      { host: [{ code: "Invalid hostname", message: "Must be a valid hostname" }], port: [{ code: "range", message: null }] },
      { "smtp.host": "Must be a valid hostname" },
    ],
    [{ __all__: [{ code: "smtp_connection", message: "SMTP server refused the connection" }] }, { "smtp.__all__": "SMTP server refused the connection" }],
    [
      { schema: [{ code: "invalid", message: "invalid type: string, expected u16 at line 1 column 9" }] },
      { "smtp.__all__": "invalid type: string, expected u16 at line 1 column 9" },
    ],
    ["connection to the back end lost", { "smtp.__all__": "connection to the back end lost" }],
  ])("SMTP rejection %j", (err, errors) => {
    expect(smtpErrors(err)).toEqual(errors);
  });

  it.each([
    [
      { http01: [{ code: "http01_validation_failed", message: "domain does not resolve to a node" }] },
      { "certificate.method": "domain does not resolve to a node" },
    ],
    [
      {
        cert_path: [{ code: "cert_file_missing", message: "Certificate file not found: /c" }],
        key_path: [{ code: "cert_file_missing", message: "Private key file not found: /k" }],
      },
      { "certificate.manualCertPath": "Certificate file not found: /c", "certificate.manualKeyPath": "Private key file not found: /k" },
    ],
    [{ credentials: [{ code: "dns01_missing_credentials", message: "DNS01 resolver credentials are required" }] }, {}],
    ["the shell dropped the call", { "certificate.method": "the shell dropped the call" }],
  ])("certificate rejection %j", (err, errors) => {
    expect(certificateErrors(err)).toEqual(errors);
  });
});

import { invoke } from "../../bridge";
import { buildInstallerConfig } from "../../model/config";
import { certificateErrors, domainError, smtpErrors } from "../../model/configuration";
import type { SmtpData, StepData } from "../../model/stepData";

export async function checkDeploymentDomain(domain: string): Promise<string | undefined> {
  try {
    await invoke("validate_deployment_domain", { domain });
    return undefined;
  } catch (err) {
    return domainError(err);
  }
}

export async function checkSmtpServer(smtp: SmtpData, autoFilledWithMockData: boolean): Promise<Record<string, string>> {
  try {
    await invoke("validate_smtp_client_values", { smtpClient: smtp, autoFilledWithMockData });
    return {};
  } catch (err) {
    return smtpErrors(err);
  }
}

export async function checkCertificateSetup(data: StepData, autoFilledWithMockData: boolean): Promise<Record<string, string>> {
  try {
    await invoke("validate_cert_manager_data", { config: buildInstallerConfig(data, autoFilledWithMockData) });
    return {};
  } catch (err) {
    return certificateErrors(err);
  }
}

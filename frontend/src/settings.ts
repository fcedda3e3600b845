// Addresses and ids the front end is built with.

/** The maker's public website (terms of use, privacy notice). */
export const WEBSITE_URL = "https://www.quorvane.com";

/** The documentation site (installation guide, troubleshooting). */
export const DOCS_URL = "https://docs.quorvane.com";

/**
 * Id of the core platform module, the one system module of the built-in product catalogue.
 * Keep in step with that catalogue.
 */
export const CORE_PLATFORM_MODULE_ID = "954f0c94-a0f9-4a1e-a474-55315e5af379";

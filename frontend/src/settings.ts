// Addresses and ids the front end is built with.

/** The maker's public website (terms of use, privacy notice). */
export const WEBSITE_URL = "https://www.quorvane.com";

/** The documentation site (installation guide, troubleshooting). */
export const DOCS_URL = "https://docs.quorvane.com";

/**
 * Id of the core platform module, the one system module of the built-in product catalogue.
 * Keep in step with that catalogue.
 */
export const CORE_PLATFORM_MODULE_ID = "0b5f2a9e-6c1d-4e8a-9f3b-7d2c1e4a5b60";

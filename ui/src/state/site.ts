declare const __VARNETTA_SITE_URL__: string

/** The maker's web site, set when the pages are built. */
export const SITE_URL: string = typeof __VARNETTA_SITE_URL__ === 'string' ? __VARNETTA_SITE_URL__ : ''

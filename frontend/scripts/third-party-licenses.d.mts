// The licences list generator, as the Vite config calls it.
export function thirdPartyLicenses(): { components: unknown[]; materials: Array<{ id: string; text: string }> };

// Every unit test reads texts of both languages: their tables load before the files run.
import { LANGUAGES, loadLanguageTable } from "../../src/i18n/catalogue";

await Promise.all(LANGUAGES.map((language) => loadLanguageTable(language)));

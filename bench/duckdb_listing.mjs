// DuckDB writing every distinct path a listing file implies to a file, one a
// line, which bench/jobs.py sets beside the pathtrie command: the two queries
// a data engineer would write for it.
//
//   node duckdb_listing.mjs MODULES_DIRECTORY LISTING_FILE THREADS QUERY OUTPUT_FILE
//
// QUERY is one of:
//
//   prefixes   SELECT DISTINCT over every prefix of every line: the line split
//              at '/', and its first 1, 2, ... components joined again;
//   walk-up    a recursive CTE that goes from each line to its parent, the
//              line without its last '/component', until no '/' is left; its
//              UNION (not UNION ALL) drops a parent already reached, so a
//              walk stops where another one went before.
//
// Prints {"load_s": ..., "query_s": ..., "lines": ...} as JSON: the seconds of
// loading the file into a table, of the query with the output written, and
// the number of rows that COPY reports having written. The listing's paths
// are relative and in normal form, so the paths they imply are their prefixes
// that end at a '/' or at the end.
import { createRequire } from "node:module";
import path from "node:path";

const [modules, file, threads, query, output] = process.argv.slice(2);
const require = createRequire(path.resolve(modules, "package.json"));
const { DuckDBInstance } = require("@duckdb/node-api");

const QUERIES = {
    prefixes: `SELECT DISTINCT prefix FROM (
        SELECT unnest(list_transform(range(1, len(parts) + 1),
                                     i -> array_to_string(parts[1:i], '/'))) AS prefix
        FROM (SELECT string_split(path, '/') AS parts FROM lines))`,
    "walk-up": `WITH RECURSIVE walk(path) AS (
            SELECT path FROM lines
            UNION
            SELECT regexp_replace(path, '/[^/]*$', '') FROM walk WHERE contains(path, '/'))
        SELECT path FROM walk`,
};
if (!(query in QUERIES)) {
    console.error(`duckdb_listing: no query ${query}; one of ${Object.keys(QUERIES).join(", ")}`);
    process.exit(2);
}

const quote = (text) => `'${text.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(":memory:", { threads: String(threads) });
const connection = await instance.connect();
const started = performance.now();
// One column a line: no quoting, no escapes, a delimiter that no path holds.
await connection.run(`CREATE TABLE lines AS SELECT path FROM read_csv(${quote(file)},
    columns = {'path': 'VARCHAR'}, header = false, delim = '\\t', quote = '', escape = '',
    auto_detect = false)`);
const loaded = performance.now();
// Written the same way, so that each path comes out as it is, one a line.
const reader = await connection.runAndReadAll(`COPY (${QUERIES[query]}) TO ${quote(output)}
    (FORMAT csv, HEADER false, DELIMITER '\\t', QUOTE '', ESCAPE '')`);
const queried = performance.now();
console.log(JSON.stringify({
    load_s: (loaded - started) / 1000,
    query_s: (queried - loaded) / 1000,
    lines: Number(reader.getRows()[0][0]),
}));

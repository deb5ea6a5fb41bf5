#pragma once
// The statements of the PostgreSQL task store, each prepared under its name on every
// connection of the pool.

namespace telvaro {

/// A statement's name and text.
struct PgTaskStatement {
  const char* name;
  const char* sql;
};

namespace pgtask {

// $1 ID, $2 Offset, $3 BLK_NUM, $4 BLK_SIZE, $5 CMD, $6 now, $7 expiry, $8 channel,
// $9 the most commands and uploads the terminal may have queued (0: no bound).
// Answers the new task's number, or no row when the bound refused it. The
// notification goes out when the insert commits, to every instance listening.
inline constexpr PgTaskStatement Add{"add", R"sql(
WITH ins AS (
  INSERT INTO TASKS (DEV_ID, "Offset", BLK_NUM, BLK_SIZE, CMD, File, QueuedAt, ExpiresAt)
  SELECT $1, $2, $3, $4, $5, $4 >= 0, $6, $7
  WHERE $9 = 0 OR (
    SELECT count(*) FROM TASKS
    WHERE DEV_ID = $1 AND (BLK_SIZE < 0 AND "Offset" < 0 OR BLK_SIZE >= 0 AND BLK_NUM = 0)
      AND (ExpiresAt IS NULL OR ExpiresAt > $6)) < $9
  RETURNING ID)
SELECT ins.ID FROM ins CROSS JOIN LATERAL pg_notify($8, encode($1, 'hex')) AS n)sql"};

// $1 ID, $2 instance, $3 epoch, $4 now, $5 lease in seconds. Answers rows of four kinds:
// 0 the task handed out (ID, CMD); 1 each task removed at the end of its lifetime (ID,
// -, Offset, BLK_SIZE, bytes); 2 the terminal's rows left (count); 3 whether this
// instance still holds the terminal at this epoch (1 or 0). The first task is handed
// out only when nobody took it, this instance did, or its taker's lease has run out;
// SKIP LOCKED passes over a row that another transaction is changing right now.
inline constexpr PgTaskStatement Take{"take", R"sql(
WITH expired AS (
  DELETE FROM TASKS WHERE DEV_ID = $1 AND ExpiresAt <= $4
  RETURNING ID, "Offset", BLK_SIZE, length(CMD) AS Size),
holder AS (
  SELECT 1 FROM TaskHolders WHERE DEV_ID = $1 AND Instance = $2 AND Epoch = $3),
first AS (
  SELECT t.ID, t.TakenBy FROM TASKS t
  WHERE t.DEV_ID = $1 AND (t.ExpiresAt IS NULL OR t.ExpiresAt > $4) AND EXISTS (SELECT 1 FROM holder)
  ORDER BY t.BLK_NUM, t.ID LIMIT 1
  FOR UPDATE OF t SKIP LOCKED),
taken AS (
  UPDATE TASKS t SET QE = true, TakenBy = $2, TakenAt = $4 FROM first f
  WHERE t.ID = f.ID AND (f.TakenBy IS NULL OR f.TakenBy = $2 OR NOT EXISTS (
    SELECT 1 FROM TaskInstances i WHERE i.ID = f.TakenBy AND i.SeenAt > now() - make_interval(secs => $5)))
  RETURNING t.ID, t.CMD)
SELECT 0, ID, CMD, 0, 0, 0 FROM taken
UNION ALL SELECT 1, ID, NULL, "Offset", BLK_SIZE, Size FROM expired
UNION ALL SELECT 2, count(*), NULL, 0, 0, 0 FROM TASKS WHERE DEV_ID = $1 AND (ExpiresAt IS NULL OR ExpiresAt > $4)
UNION ALL SELECT 3, count(*), NULL, 0, 0, 0 FROM holder)sql"};

// $1 ID, $2 instance. Answers the terminal's rows left.
inline constexpr PgTaskStatement Del{"del", R"sql(
WITH d AS (DELETE FROM TASKS WHERE DEV_ID = $1 AND QE AND NOT File AND TakenBy = $2 RETURNING 1)
SELECT (SELECT count(*) FROM TASKS WHERE DEV_ID = $1) - (SELECT count(*) FROM d))sql"};

// $1 ID, $2 position reported. Answers the terminal's rows left.
inline constexpr PgTaskStatement DelOld{"delold", R"sql(
WITH d AS (DELETE FROM TASKS WHERE DEV_ID = $1 AND File AND "Offset" < $2 RETURNING 1)
SELECT (SELECT count(*) FROM TASKS WHERE DEV_ID = $1) - (SELECT count(*) FROM d))sql"};

// $1 ID. Answers the terminal's rows left.
inline constexpr PgTaskStatement Stop{"stop", R"sql(
WITH d AS (DELETE FROM TASKS WHERE DEV_ID = $1 AND BLK_SIZE > 0 RETURNING 1)
SELECT (SELECT count(*) FROM TASKS WHERE DEV_ID = $1) - (SELECT count(*) FROM d))sql"};

inline constexpr PgTaskStatement Count{"count", "SELECT count(*) FROM TASKS WHERE DEV_ID = $1"};
inline constexpr PgTaskStatement CountFiles{"countfiles", "SELECT count(*) FROM TASKS WHERE DEV_ID = $1 AND File"};

inline constexpr PgTaskStatement Fuel{"fuel", R"sql(
INSERT INTO Fuels (ID, utcdate, a_event, lat, lon, speed, keyid, fuel, Fuelsensor1, Fuelsensor2)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10))sql"};

inline constexpr PgTaskStatement Report{"report", R"sql(
SELECT cnt, ID, utcdate, a_event, lat, lon, speed, keyid, fuel, Fuelsensor1, Fuelsensor2
FROM Fuels WHERE utcdate BETWEEN $1 AND $2 ORDER BY cnt)sql"};

// $1 ID, $2 instance, $3 now. Answers the new epoch and the terminal's rows.
inline constexpr PgTaskStatement HoldIt{"hold", R"sql(
WITH h AS (
  INSERT INTO TaskHolders AS h (DEV_ID, Instance, Epoch, Since) VALUES ($1, $2, 1, $3)
  ON CONFLICT (DEV_ID) DO UPDATE SET Instance = EXCLUDED.Instance, Epoch = h.Epoch + 1, Since = EXCLUDED.Since
  RETURNING Epoch)
SELECT Epoch, (SELECT count(*) FROM TASKS WHERE DEV_ID = $1) FROM h)sql"};

// $1 ID, $2 instance, $3 epoch. Lets go of the terminal and of the tasks this instance
// took for it, unless a newer connection of this instance holds it already.
inline constexpr PgTaskStatement ReleaseIt{"release", R"sql(
WITH r AS (UPDATE TaskHolders SET Instance = NULL WHERE DEV_ID = $1 AND Instance = $2 AND Epoch = $3)
UPDATE TASKS SET TakenBy = NULL
WHERE DEV_ID = $1 AND TakenBy = $2
  AND NOT EXISTS (SELECT 1 FROM TaskHolders WHERE DEV_ID = $1 AND Instance = $2 AND Epoch <> $3))sql"};

// $1 now.
inline constexpr PgTaskStatement Expire{"expire", R"sql(
DELETE FROM TASKS WHERE ExpiresAt <= $1 RETURNING ID, DEV_ID, "Offset", BLK_SIZE, length(CMD))sql"};

// $1 ID, $2 instance. Hands the tasks this instance took back, unwritten.
inline constexpr PgTaskStatement Untake{
    "untake", "UPDATE TASKS SET QE = false, TakenBy = NULL WHERE DEV_ID = $1 AND TakenBy = $2"};

// $1 ID, $2 now. The tasks still alive, in hand-out order.
inline constexpr PgTaskStatement List{"list", R"sql(
SELECT ID, "Offset", BLK_SIZE, length(CMD), QueuedAt FROM TASKS
WHERE DEV_ID = $1 AND (ExpiresAt IS NULL OR ExpiresAt > $2) ORDER BY BLK_NUM, ID)sql"};

// $1 ID.
inline constexpr PgTaskStatement RemoveAll{"removeall",
                                           R"sql(DELETE FROM TASKS WHERE DEV_ID = $1 RETURNING "Offset", BLK_SIZE)sql"};

// $1 ID, $2 task number.
inline constexpr PgTaskStatement RemoveOne{"removeone", R"sql(
DELETE FROM TASKS WHERE DEV_ID = $1 AND ID = $2 RETURNING ID, "Offset", BLK_SIZE, length(CMD), QueuedAt)sql"};

inline constexpr PgTaskStatement CountAll{"countall", "SELECT count(*) FROM TASKS"};

// $1 key, $2 ID, $3 digest of the command, $4 now, $5 the time before which a key has
// expired. Answers a row when the key is this call's now: new, or taken over from an
// expired use. A use of the key by a transaction not yet ended is waited for.
inline constexpr PgTaskStatement ClaimKey{"claimkey", R"sql(
INSERT INTO TaskKeys AS k (IdempotencyKey, DEV_ID, Digest, Task, CreatedAt) VALUES ($1, $2, $3, 0, $4)
ON CONFLICT (IdempotencyKey) DO UPDATE
  SET DEV_ID = EXCLUDED.DEV_ID, Digest = EXCLUDED.Digest, Task = 0, CreatedAt = EXCLUDED.CreatedAt
  WHERE k.CreatedAt <= $5
RETURNING 1)sql"};

// $1 key.
inline constexpr PgTaskStatement FindKey{"findkey",
                                         "SELECT DEV_ID, Digest, Task FROM TaskKeys WHERE IdempotencyKey = $1"};

// $1 key, $2 task number.
inline constexpr PgTaskStatement SetKey{"setkey", "UPDATE TaskKeys SET Task = $2 WHERE IdempotencyKey = $1"};

// $1 the time before which a key has expired.
inline constexpr PgTaskStatement ExpireKeys{"expirekeys", "DELETE FROM TaskKeys WHERE CreatedAt <= $1"};

/// Every statement, prepared on every connection of the pool.
inline constexpr PgTaskStatement All[] = {Add,       Take,      Del,      DelOld,    Stop,    Count,  CountFiles,
                                          Fuel,      Report,    HoldIt,   ReleaseIt, Expire,  Untake, List,
                                          RemoveAll, RemoveOne, CountAll, ClaimKey,  FindKey, SetKey, ExpireKeys};

}  // namespace pgtask
}  // namespace telvaro

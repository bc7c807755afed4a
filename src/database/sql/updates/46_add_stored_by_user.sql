-- What each user's changes stored on this server, for the bound on what one user stores:
-- one row per stored object (its key, the resource whose removal takes it along, the user
-- whose change saved it last, its size as it travels) and a running total per user.
-- Local to this server: never logged, never sent.
CREATE TABLE "stored_by_user" (
    "object_key" blob NOT NULL PRIMARY KEY,
    "owner_guid" blob,
    "user_guid" blob NOT NULL,
    "bytes" integer NOT NULL
);
CREATE INDEX "idx_stored_by_user_owner" ON "stored_by_user" ("owner_guid");
CREATE INDEX "idx_stored_by_user_user" ON "stored_by_user" ("user_guid");
CREATE TABLE "stored_by_user_total" (
    "user_guid" blob NOT NULL PRIMARY KEY,
    "bytes" integer NOT NULL
);

-- The control-plane tables the S3 HA creation reads and writes, as a test fixture. The real schema
-- belongs to the wider control plane; this one holds the tables, columns and keys the statements
-- rely on. env and payload are json (not jsonb) so the stored text is kept byte for byte.

CREATE TABLE tenants (
  id           uuid PRIMARY KEY,
  name         text NOT NULL,
  slug         text NOT NULL UNIQUE,
  api_key_hash bytea NOT NULL,
  limits       jsonb NOT NULL DEFAULT '{}',
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE nodes (
  id           uuid PRIMARY KEY,
  status       text NOT NULL DEFAULT 'pending',
  last_seen_at timestamptz,
  vms_count    integer NOT NULL DEFAULT 0,
  created_at   timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE apps (
  id             uuid PRIMARY KEY,
  tenant_id      uuid NOT NULL REFERENCES tenants(id),
  name           text NOT NULL UNIQUE,
  slug           text NOT NULL,
  image          text NOT NULL,
  port           integer,
  env            json NOT NULL DEFAULT '{}',
  restart_policy text NOT NULL DEFAULT 'always',
  is_s3_pool     boolean NOT NULL DEFAULT false,
  created_at     timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE volumes (
  id         uuid PRIMARY KEY,
  tenant_id  uuid NOT NULL REFERENCES tenants(id),
  app_id     uuid REFERENCES apps(id),
  size_mb    bigint NOT NULL,
  status     text NOT NULL,
  node_id    uuid REFERENCES nodes(id),
  created_at timestamptz NOT NULL DEFAULT now()
);

-- cluster_key, admin_token and kek_id are NULL for a pool outside an HA cluster.
CREATE TABLE s3_pools (
  id          uuid PRIMARY KEY,
  app_id      uuid REFERENCES apps(id),
  tenant_id   uuid NOT NULL REFERENCES tenants(id),
  slug        text NOT NULL,
  version     text,
  image       text,
  size_mb     bigint,
  status      text NOT NULL,
  volume_id   uuid REFERENCES volumes(id),
  port        integer,
  admin_token text,
  kek_id      text,
  cluster_key uuid,
  created_at  timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE tasks (
  id         uuid PRIMARY KEY,
  node_id    uuid NOT NULL REFERENCES nodes(id),
  type       text NOT NULL,
  payload    json NOT NULL,
  status     text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);

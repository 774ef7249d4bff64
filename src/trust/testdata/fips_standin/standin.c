/*
 * Test-only stand-in for the OpenSSL FIPS provider module.
 *
 * Debian ships no FIPS provider, so tests prove the FIPS road with this
 * module: it offers every algorithm of the default provider under the
 * properties "provider=fips,fips=yes". It is never shipped and certifies
 * nothing. Loaded as "fips.so" through fipsmodule.cnf, like the real one.
 */
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <string.h>

#define MAX_OPERATION 64

static OSSL_PROVIDER *default_provider;
static OSSL_ALGORITHM *copies[MAX_OPERATION + 1];

static const OSSL_ALGORITHM *standin_query(void *provctx, int operation_id, int *no_cache) {
  (void)provctx;
  *no_cache = 0;
  if (operation_id < 0 || operation_id > MAX_OPERATION || default_provider == NULL) {
    return NULL;
  }
  if (copies[operation_id] != NULL) {
    return copies[operation_id];
  }
  int dflt_no_cache = 0;
  const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(default_provider, operation_id, &dflt_no_cache);
  if (algs == NULL) {
    return NULL;
  }
  size_t n = 0;
  while (algs[n].algorithm_names != NULL) {
    n++;
  }
  OSSL_ALGORITHM *copy = OPENSSL_zalloc((n + 1) * sizeof(*copy));
  if (copy == NULL) {
    return NULL;
  }
  memcpy(copy, algs, n * sizeof(*copy));
  for (size_t i = 0; i < n; i++) {
    copy[i].property_definition = "provider=fips,fips=yes";
  }
  copies[operation_id] = copy;
  return copy;
}

static void standin_teardown(void *provctx) {
  (void)provctx;
  for (int i = 0; i <= MAX_OPERATION; i++) {
    OPENSSL_free(copies[i]);
    copies[i] = NULL;
  }
  if (default_provider != NULL) {
    OSSL_PROVIDER_unload(default_provider);
    default_provider = NULL;
  }
}

static const OSSL_DISPATCH standin_dispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)(void))standin_query},
    {OSSL_FUNC_PROVIDER_TEARDOWN, (void (*)(void))standin_teardown},
    {0, NULL},
};

int OSSL_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
                       void **provctx) {
  (void)handle;
  (void)in;
  default_provider = OSSL_PROVIDER_load(NULL, "default");
  if (default_provider == NULL) {
    return 0;
  }
  /* The default provider's own context serves its algorithms here too. */
  *provctx = OSSL_PROVIDER_get0_provider_ctx(default_provider);
  *out = standin_dispatch;
  return 1;
}

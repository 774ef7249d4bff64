-----BEGIN signature-----
sF1kQCEv4U42hq1mpbsWD1d4Ii/N/1YnrvFem3wibJIxUfMnA62Jqks/EVx+6IdX
Hl4X9JYJwojpYjBudYmv1AfVkUWVADB98PvwChpnFcp7la36mxtfhx531SIlEZog
he46cudXnE5Ck8Hd0Eby5c2SRDqFH+gcgNRcPnl66e4uYUO9AbMdTdwvdFx4KLlh
qhl1zmFODx6P9ncIp4jaPTAXncBOdFT+DhmTzqKaFnrBvkdP7vj1GEKQb1XBRKsK
RGIl5BJTO64yICudqaQYAoEY/I2yR2egJ7ufU+gZ8h9Cz87Rf8+qSDQ3bmFDvsen
tmN1T0n9BkdpWpfrWpXUhg==
-----END signature-----

/* The cost program's packages of fw_large, as the host tool chain wrote them. */
    .section .rodata.packages, "a"
    .global plain_package, plain_package_end, qlz_package, qlz_package_end
    .global aes_package, aes_package_end, qlz_aes_package, qlz_aes_package_end
    .global qlz_block, cost_key
    .balign 4
plain_package:
    .incbin "cost-plain.zox"
plain_package_end:
    .balign 4
qlz_package:
    .incbin "cost-qlz.zox"
qlz_package_end:
    .balign 4
aes_package:
    .incbin "cost-aes.zox"
aes_package_end:
    .balign 4
qlz_aes_package:
    .incbin "cost-qlz-aes.zox"
qlz_aes_package_end:
    .balign 4
qlz_block:
    .incbin "cost-qlz.sig"
cost_key:
    .incbin "cost.key"
